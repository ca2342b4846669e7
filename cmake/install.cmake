# What `cmake --install` puts in place, and the Debian package made from it:
# the commands, their manual pages and the file format's, and libsunras with
# its headers, a CMake package (sunras::sunras) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(CPACK_PACKAGE_NAME sunras)
set(CPACK_PACKAGE_VENDOR "sunras developers")
set(CPACK_PACKAGE_CONTACT "sunras developers <sunras@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PNM to Sun rasterfile converter, colour reducer and rasterfile library")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})

# On Windows, a zip of the three commands with the README and the manual
# pages as text (CRLF line ends), rendered here with groff:
#   cmake --workflow --preset windows-x64   # build-windows-x64/sunras-VERSION-win64.zip
if(WIN32)
  find_program(SUNRAS_GROFF groff REQUIRED)
  set(texts)
  foreach(source README.md docs/csunras.1 docs/dsunras.1 docs/tintcut.1 docs/sunras.5)
    get_filename_component(name ${source} NAME_WE)
    set(text ${PROJECT_BINARY_DIR}/text/${name}.txt)
    add_custom_command(OUTPUT ${text}
      COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/${source} -DOUT=${text} -DGROFF=${SUNRAS_GROFF}
              -P ${PROJECT_SOURCE_DIR}/cmake/windows_text.cmake
      DEPENDS ${PROJECT_SOURCE_DIR}/${source} ${PROJECT_SOURCE_DIR}/cmake/windows_text.cmake
      VERBATIM)
    list(APPEND texts ${text})
  endforeach()
  add_custom_target(sunras_windows_texts ALL DEPENDS ${texts})
  install(TARGETS csunras dsunras tintcut RUNTIME DESTINATION .)
  install(FILES ${texts} DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_STRIP_FILES ON)
  include(CPack)
  return()
endif()

set_target_properties(sunras_support sunras_raster PROPERTIES POSITION_INDEPENDENT_CODE ON)

install(TARGETS csunras dsunras tintcut RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES docs/csunras.1 docs/dsunras.1 docs/tintcut.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES docs/sunras.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)

set(SUNRAS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/sunras)
install(TARGETS sunras EXPORT sunrasTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/sunras)
install(EXPORT sunrasTargets NAMESPACE sunras:: DESTINATION ${SUNRAS_CMAKE_DIR})
configure_package_config_file(cmake/sunrasConfig.cmake.in
  ${PROJECT_BINARY_DIR}/sunrasConfig.cmake INSTALL_DESTINATION ${SUNRAS_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/sunrasConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/sunrasConfig.cmake ${PROJECT_BINARY_DIR}/sunrasConfigVersion.cmake
  DESTINATION ${SUNRAS_CMAKE_DIR})

# The pkg-config file finds the prefix from its own place, so that it stays
# right for `cmake --install --prefix ANY` and inside the Debian package.
file(RELATIVE_PATH SUNRAS_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" SUNRAS_PC_TO_PREFIX "${SUNRAS_PC_TO_PREFIX}")
configure_file(cmake/sunras.pc.in ${PROJECT_BINARY_DIR}/sunras.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/sunras.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(CPACK_PACKAGE_DESCRIPTION
  "csunras converts PNM images (PBM, PGM, PPM) to Sun rasterfiles and dsunras converts them back; tintcut reduces an image to at most N colours; libsunras reads and writes rasterfiles from C++ programs.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
# The commands are static by default and need no other package; a dynamic
# build's dependencies are worked out where dpkg-shlibdeps is at hand.
find_program(SUNRAS_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT SUNRAS_STATIC_COMMANDS AND SUNRAS_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_GENERATOR DEB)
include(CPack)
