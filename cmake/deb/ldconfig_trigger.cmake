# Run by CPack after it has made the Debian packages: the library's package
# keeps dpkg's ldconfig trigger (its control file "triggers") and loses the
# postinst and postrm that CPack writes to call ldconfig, which Debian's
# policy leaves to the trigger. The package is unpacked and built again with
# dpkg-deb, its files and their owners as they were.
find_program(DPKG_DEB dpkg-deb)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${package} NAME)
  if(NOT name MATCHES "^libsunras[0-9]+_.*\\.deb$")
    continue()
  endif()
  if(NOT DPKG_DEB)
    message(WARNING "dpkg-deb is missing: ${name} keeps CPack's ldconfig scripts")
    continue()
  endif()
  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/repack-${name})
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${DPKG_DEB} -R ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
  execute_process(COMMAND ${DPKG_DEB} --root-owner-group -Zgzip -b ${tree} ${package}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
