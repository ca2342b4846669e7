# Makes the archive that is installed as libsunras.a: every object of the
# static library linked into one (ld -r) whose names are all made local but
# the C API's (sunras_*), so that a program linking it beside other code
# meets none of the layers' names.
#   cmake -DIN=libsunras.a -DOUT=installed/libsunras.a -DCXX=c++ -DARCH_FLAG=-m32
#         -DOBJCOPY=objcopy -DAR=ar -P localize_archive.cmake
get_filename_component(out_dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})
set(object ${OUT}.o)
execute_process(COMMAND ${CXX} ${ARCH_FLAG} -r -nostdlib -o ${object} -Wl,--whole-archive ${IN} -Wl,--no-whole-archive
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "linking the objects of ${IN} into one failed")
endif()
execute_process(COMMAND ${OBJCOPY} --wildcard --keep-global-symbol=sunras_* ${object} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "making the layers' names local failed")
endif()
file(REMOVE ${OUT})
execute_process(COMMAND ${AR} rcs ${OUT} ${object} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "archiving ${OUT} failed")
endif()
file(REMOVE ${object})
