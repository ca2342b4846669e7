# What `cmake --install` puts in place, and the Debian packages made from it:
# the commands with their manual pages and the file format's (sunras),
# the shared library (libsunras1), and the C API's header, the static
# library, the manual page of the API, a CMake package (sunras::sunras,
# sunras::sunras_static) and a pkg-config file (libsunras-dev). Every
# package carries the licence.
include(CMakePackageConfigHelpers)

set(CPACK_PACKAGE_NAME sunras)
set(CPACK_PACKAGE_VENDOR "sunras developers")
# Who answers for the Debian packages: a distributor building them sets its
# own (cmake -DSUNRAS_DEB_MAINTAINER="Name <address>").
set(SUNRAS_DEB_MAINTAINER "sunras developers <sunras@users.noreply.github.com>" CACHE STRING
    "The Maintainer of the Debian packages, a name and a mail address")
set(CPACK_PACKAGE_CONTACT "${SUNRAS_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})

# On Windows, a zip of the commands and the library with the Windows guide
# as README.txt and the manual pages as text (CRLF line ends), rendered here
# with groff:
#   cmake --workflow --preset windows-x64   # build-windows-x64/sunras-VERSION-win64.zip
if(WIN32)
  find_program(SUNRAS_GROFF groff REQUIRED)
  set(texts)
  # Each source and its name in the zip.
  set(sunras_texts docs/windows.md=README docs/csunras.1=csunras docs/dsunras.1=dsunras docs/tintcut.1=tintcut
                   docs/rasinfo.1=rasinfo docs/sunras.5=sunras-format docs/sunras.3=sunras-api)
  foreach(pair IN LISTS sunras_texts)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 source)
    list(GET pair 1 name)
    set(text ${PROJECT_BINARY_DIR}/text/${name}.txt)
    add_custom_command(OUTPUT ${text}
      COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/${source} -DOUT=${text} -DGROFF=${SUNRAS_GROFF}
              -P ${PROJECT_SOURCE_DIR}/cmake/windows_text.cmake
      DEPENDS ${PROJECT_SOURCE_DIR}/${source} ${PROJECT_SOURCE_DIR}/cmake/windows_text.cmake
      VERBATIM)
    list(APPEND texts ${text})
  endforeach()
  add_custom_target(sunras_windows_texts ALL DEPENDS ${texts})
  install(TARGETS csunras dsunras tintcut rasinfo RUNTIME DESTINATION .)
  # The library: sunras.dll, its import library and the static one, and the
  # C API's header.
  install(TARGETS sunras RUNTIME DESTINATION . ARCHIVE DESTINATION lib PUBLIC_HEADER DESTINATION include/sunras)
  install(TARGETS sunras_static ARCHIVE DESTINATION lib)
  install(FILES ${texts} DESTINATION .)
  # The licence as a Windows text file (CRLF), like the other texts.
  file(READ LICENSE sunras_licence)
  string(REPLACE "\n" "\r\n" sunras_licence "${sunras_licence}")
  file(WRITE ${PROJECT_BINARY_DIR}/text/LICENSE.txt "${sunras_licence}")
  install(FILES ${PROJECT_BINARY_DIR}/text/LICENSE.txt DESTINATION .)

  # The installer beside the zip (cmake/msi.cmake), where wixl and msibuild
  # are at hand (msitools and wixl; required under CI).
  find_program(SUNRAS_WIXL wixl)
  find_program(SUNRAS_MSIBUILD msibuild)
  if(SUNRAS_WIXL AND SUNRAS_MSIBUILD)
    math(EXPR sunras_bits "${CMAKE_SIZEOF_VOID_P} * 8")
    set(sunras_msi ${PROJECT_BINARY_DIR}/sunras-${PROJECT_VERSION}-win${sunras_bits}.msi)
    set(sunras_msi_files $<TARGET_FILE:csunras> $<TARGET_FILE:dsunras> $<TARGET_FILE:tintcut> $<TARGET_FILE:rasinfo>
                         $<TARGET_FILE:sunras> $<TARGET_FILE:sunras_wic> ${texts} ${PROJECT_BINARY_DIR}/text/LICENSE.txt)
    list(JOIN sunras_msi_files "|" sunras_msi_files)
    add_custom_command(OUTPUT ${sunras_msi}
      COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DSTAGE=${PROJECT_BINARY_DIR}/msi -DOUT=${sunras_msi}
              -DARCH=${SUNRAS_WINDOWS_ARCH} -DVERSION=${PROJECT_VERSION} -DWIXL=${SUNRAS_WIXL} -DMSIBUILD=${SUNRAS_MSIBUILD}
              -DSTRIP=${CMAKE_STRIP} -DFILES=${sunras_msi_files} -P ${PROJECT_SOURCE_DIR}/cmake/msi.cmake
      DEPENDS csunras dsunras tintcut rasinfo sunras sunras_wic ${texts} ${PROJECT_SOURCE_DIR}/cmake/msi.cmake
              ${PROJECT_SOURCE_DIR}/cmake/windows/sunras.wxs.in
      VERBATIM)
    add_custom_target(sunras_msi ALL DEPENDS ${sunras_msi})
  elseif(DEFINED ENV{CI})
    message(FATAL_ERROR "wixl and msibuild make the Windows installer: apt-get install -y --no-install-recommends wixl msitools")
  else()
    message(STATUS "wixl or msibuild is missing (wixl, msitools): no Windows installer")
  endif()
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PNM to Sun rasterfile converter, colour reducer and rasterfile library")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_STRIP_FILES ON)
  include(CPack)
  return()
endif()

install(TARGETS csunras dsunras tintcut rasinfo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT commands)

# The manual pages, compressed as man reads them and Debian installs them,
# where gzip is at hand (-n: no name or time, so the same bytes each build).
find_program(SUNRAS_GZIP gzip)
set(sunras_pages)
foreach(page csunras.1 dsunras.1 tintcut.1 rasinfo.1 sunras.5 sunras.3)
  set(source ${PROJECT_SOURCE_DIR}/docs/${page})
  if(SUNRAS_GZIP)
    set(source ${PROJECT_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${source}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${SUNRAS_GZIP} -9nc ${PROJECT_SOURCE_DIR}/docs/${page} > ${source}
      DEPENDS ${PROJECT_SOURCE_DIR}/docs/${page} VERBATIM)
    list(APPEND sunras_pages ${source})
  endif()
  string(REGEX MATCH "[0-9]$" section ${page})
  set(component commands)
  if(section EQUAL 3)
    set(component dev)
  endif()
  install(FILES ${source} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
add_custom_target(sunras_man_pages ALL DEPENDS ${sunras_pages})

set(SUNRAS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/sunras)
install(TARGETS sunras EXPORT sunrasTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libs NAMELINK_COMPONENT dev
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/sunras COMPONENT dev)
install(TARGETS sunras_static EXPORT sunrasTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
# Over it, the archive whose names are the C API's alone, where one is made.
# (Copied, not installed as a file: install(FILES) would take the archive
# just installed, of the same second, as up to date.)
if(sunras_installed_archive)
  install(CODE "file(COPY_FILE \"${sunras_installed_archive}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/libsunras.a\")"
          COMPONENT dev)
endif()
install(EXPORT sunrasTargets NAMESPACE sunras:: DESTINATION ${SUNRAS_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/sunrasConfig.cmake.in
  ${PROJECT_BINARY_DIR}/sunrasConfig.cmake INSTALL_DESTINATION ${SUNRAS_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/sunrasConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/sunrasConfig.cmake ${PROJECT_BINARY_DIR}/sunrasConfigVersion.cmake
  DESTINATION ${SUNRAS_CMAKE_DIR} COMPONENT dev)

# The pkg-config file finds the prefix from its own place, so that it stays
# right for `cmake --install --prefix ANY` and inside the Debian package.
file(RELATIVE_PATH SUNRAS_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" SUNRAS_PC_TO_PREFIX "${SUNRAS_PC_TO_PREFIX}")
configure_file(cmake/sunras.pc.in ${PROJECT_BINARY_DIR}/sunras.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/sunras.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The licence, in Debian's machine-readable copyright format, in each
# package's documentation folder.
set(SUNRAS_DEB_PACKAGES sunras libsunras1 libsunras-dev)
set(SUNRAS_DEB_COMPONENTS commands libs dev)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE SUNRAS_LICENSE_TEXT)
string(REGEX REPLACE "\n$" "" SUNRAS_LICENSE_TEXT "${SUNRAS_LICENSE_TEXT}")
string(REGEX REPLACE "\n\n" "\n.\n" SUNRAS_LICENSE_BODY "${SUNRAS_LICENSE_TEXT}")
string(REGEX REPLACE "\n" "\n " SUNRAS_LICENSE_BODY "${SUNRAS_LICENSE_BODY}")
file(WRITE ${PROJECT_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: sunras
Source: https://github.com/sunras/sunras

Files: *
Copyright: 2026 the sunras authors
License: Expat
 ${SUNRAS_LICENSE_BODY}
")

# The plugins, each in a package of its own where it is built.
# sunras_plugin_package(COMPONENT PACKAGE DESCRIPTION [RECOMMENDS]): the
# component's Debian package, its dependencies worked out from its files.
macro(sunras_plugin_package component package description)
  string(TOUPPER ${component} sunras_upper)
  list(APPEND SUNRAS_DEB_PACKAGES ${package})
  list(APPEND SUNRAS_DEB_COMPONENTS ${component})
  set(CPACK_DEBIAN_${sunras_upper}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${sunras_upper}_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_${sunras_upper}_DESCRIPTION "${description}")
  if(NOT "${ARGN}" STREQUAL "")
    set(CPACK_DEBIAN_${sunras_upper}_PACKAGE_RECOMMENDS "${ARGN}")
  endif()
endmacro()
get_property(sunras_pixbuf_built GLOBAL PROPERTY SUNRAS_PIXBUF_BUILT)
get_property(sunras_qt_built GLOBAL PROPERTY SUNRAS_QT_BUILT)
get_property(sunras_gdal_built GLOBAL PROPERTY SUNRAS_GDAL_BUILT)
get_property(sunras_oiio_built GLOBAL PROPERTY SUNRAS_OIIO_BUILT)
if(sunras_pixbuf_built)
  sunras_plugin_package(pixbuf sunras-pixbuf-loader "Sun rasterfile loader for gdk-pixbuf (GTK, GNOME)
Lets GTK programs, GNOME's image viewer and file chooser read Sun
rasterfiles and save pictures as rasterfiles, and the desktop's
thumbnailer make thumbnails of them." libgdk-pixbuf2.0-bin)
endif()
foreach(major IN LISTS sunras_qt_built)
  sunras_plugin_package(qt${major} sunras-qt${major}-plugin "Sun rasterfile image plugin for Qt ${major}
Lets Qt ${major} programs (KDE's among them) read Sun rasterfiles through
QImageReader and write them through QImageWriter.")
endforeach()
if(sunras_gdal_built)
  sunras_plugin_package(gdal sunras-gdal-plugin "Sun rasterfile driver for GDAL (QGIS, GMT, rasterio)
Lets programs that read rasters through GDAL open Sun rasterfiles, with
their colour maps and world files, and write them with gdal_translate.")
endif()
if(sunras_oiio_built)
  sunras_plugin_package(oiio sunras-oiio-plugin "Sun rasterfile plugin for OpenImageIO
Lets oiiotool and programs built on OpenImageIO read and write Sun
rasterfiles (with OIIO_LIBRARY_PATH naming the plugin's folder).")
endif()

# Each package's changelog, as a native Debian package has it: this
# version's entry, pointing to the project's own notes.
string(TIMESTAMP sunras_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(package component IN ZIP_LISTS SUNRAS_DEB_PACKAGES SUNRAS_DEB_COMPONENTS)
  install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  if(SUNRAS_GZIP)
    set(changelog ${PROJECT_BINARY_DIR}/debian/${package}/changelog)
    file(WRITE ${changelog} "${package} (${PROJECT_VERSION}) unstable; urgency=medium

  * Version ${PROJECT_VERSION}: see CHANGELOG.md in the sources for what it
    holds.

 -- ${SUNRAS_DEB_MAINTAINER}  ${sunras_changelog_date}
")
    add_custom_command(OUTPUT ${changelog}.gz COMMAND ${SUNRAS_GZIP} -9nkf ${changelog} DEPENDS ${changelog} VERBATIM)
    list(APPEND sunras_changelogs ${changelog}.gz)
    install(FILES ${changelog}.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  endif()
endforeach()
add_custom_target(sunras_changelogs ALL DEPENDS ${sunras_changelogs})
# The commands are linked statically on purpose (SUNRAS_STATIC_COMMANDS):
# one file each, which runs on any Linux system and starts at once.
if(SUNRAS_STATIC_COMMANDS)
  set(overrides ${PROJECT_BINARY_DIR}/debian/sunras/overrides)
  file(WRITE ${overrides} "")
  foreach(command csunras dsunras tintcut rasinfo)
    file(APPEND ${overrides} "sunras: statically-linked-binary [usr/bin/${command}]\n")
  endforeach()
  install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME sunras COMPONENT commands)
endif()

# Binaries stripped: the packages carry no debug symbols.
set(CPACK_STRIP_FILES ON)
# The library's run-time linker cache is renewed by dpkg's ldconfig trigger,
# not by maintainer scripts: the packages are repacked after CPack so. Its
# shlibs file is written here: cpack's own would look at the plugins too and
# warn that modules have no SONAME.
file(WRITE ${PROJECT_BINARY_DIR}/deb/shlibs "libsunras ${PROJECT_VERSION_MAJOR} libsunras${PROJECT_VERSION_MAJOR} (>= ${PROJECT_VERSION})\n")
set(CPACK_DEBIAN_LIBS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/triggers ${PROJECT_BINARY_DIR}/deb/shlibs)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb/ldconfig_trigger.cmake)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${SUNRAS_DEB_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_COMMANDS_PACKAGE_NAME sunras)
set(CPACK_DEBIAN_COMMANDS_DESCRIPTION "PNM to Sun rasterfile converter and colour reducer
csunras converts PNM images (PBM, PGM, PPM) to Sun rasterfiles and dsunras
converts them back; tintcut reduces an image to at most N colours; rasinfo
tells what is in rasterfiles.")
set(CPACK_DEBIAN_LIBS_PACKAGE_NAME libsunras1)
set(CPACK_DEBIAN_LIBS_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBS_DESCRIPTION "Sun rasterfile library
Reads, inspects and writes Sun rasterfiles, converts PNM images both ways
and reduces colours, through a C API.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libsunras-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libsunras1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "Sun rasterfile library: development files
The C API's header, the static library, a CMake package and a pkg-config
file for libsunras, and its manual page.")
# The library's run-time dependencies (the C and C++ runtimes), worked out
# where dpkg-shlibdeps and file are at hand (dpkg-dev, file); the commands
# are static by default and need no other package.
find_program(SUNRAS_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(SUNRAS_FILE file)
if(SUNRAS_DPKG_SHLIBDEPS AND SUNRAS_FILE)
  set(CPACK_DEBIAN_LIBS_PACKAGE_SHLIBDEPS ON)
  if(NOT SUNRAS_STATIC_COMMANDS)
    set(CPACK_DEBIAN_COMMANDS_PACKAGE_SHLIBDEPS ON)
  endif()
else()
  set(CPACK_DEBIAN_LIBS_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
set(CPACK_GENERATOR DEB)
include(CPack)
