# Cross-compiling the commands for Windows with mingw-w64 (the POSIX thread
# model, for std::thread). SUNRAS_WINDOWS_ARCH picks the target: x86_64 (the
# default) or i686.
#   cmake --preset windows-x64    # or windows-x86
set(CMAKE_SYSTEM_NAME Windows)
if(NOT SUNRAS_WINDOWS_ARCH)
  set(SUNRAS_WINDOWS_ARCH x86_64)
endif()
set(CMAKE_SYSTEM_PROCESSOR ${SUNRAS_WINDOWS_ARCH})
set(SUNRAS_MINGW_TRIPLET ${SUNRAS_WINDOWS_ARCH}-w64-mingw32)

find_program(CMAKE_CXX_COMPILER NAMES ${SUNRAS_MINGW_TRIPLET}-g++-posix ${SUNRAS_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${SUNRAS_MINGW_TRIPLET}-gcc-posix ${SUNRAS_MINGW_TRIPLET}-gcc)
find_program(CMAKE_RC_COMPILER NAMES ${SUNRAS_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${SUNRAS_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# On 32-bit x86: floating point in SSE2, as on 64-bit builds, rather than in
# the x87 unit's wider registers, so that colour reduction gives the same
# bytes; and 4 GB of address space on 64-bit Windows rather than 2.
if(SUNRAS_WINDOWS_ARCH STREQUAL "i686")
  set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--large-address-aware")
endif()
