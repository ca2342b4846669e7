# imageformat_sunras.so for Qt ${sunras_qt_major}, in the build tree's
# plugins/qt${sunras_qt_major}/imageformats/ (the folder for QT_PLUGIN_PATH
# is its parent) and installed into Qt's plugin folder under the prefix
# (/usr gives Qt's own). Included by the qt6/ and qt5/ folders.
sunras_plugin_required(SUNRAS_QT)
find_package(Qt${sunras_qt_major} COMPONENTS Gui ${sunras_required} QUIET)
if(NOT Qt${sunras_qt_major}Gui_FOUND)
  message(STATUS "Qt ${sunras_qt_major} not found: its image plugin is not built")
  return()
endif()
message(STATUS "Qt ${sunras_qt_major} found: its image plugin is built")

set(target sunras_qt${sunras_qt_major})
add_library(${target} MODULE ${CMAKE_CURRENT_LIST_DIR}/sunras_plugin.cpp)
target_link_libraries(${target} PRIVATE Qt${sunras_qt_major}::Gui)
sunras_plugin_link(${target})
set_target_properties(${target} PROPERTIES
  AUTOMOC ON
  PREFIX "" OUTPUT_NAME imageformat_sunras
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/imageformats)
# moc reads the metadata file the plugin names.
set_property(TARGET ${target} APPEND PROPERTY AUTOMOC_DEPEND_FILTERS "Q_PLUGIN_METADATA" "[\n][ \t]*Q_PLUGIN_METADATA[ \t]*\\([^\\)]*FILE[ \t]*\"([^\"]+)\"")
target_compile_definitions(${target} PRIVATE QT_NO_KEYWORDS)

# Qt's plugin folder, relative to Qt's prefix.
if(sunras_qt_major EQUAL 6)
  set(sunras_qt_plugins "${QT6_INSTALL_PLUGINS}")
else()
  get_target_property(sunras_qmake Qt5::qmake IMPORTED_LOCATION)
  execute_process(COMMAND ${sunras_qmake} -query QT_INSTALL_PLUGINS OUTPUT_VARIABLE sunras_qt_plugins OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${sunras_qmake} -query QT_INSTALL_PREFIX OUTPUT_VARIABLE sunras_qt_prefix OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(RELATIVE_PATH sunras_qt_plugins "${sunras_qt_prefix}" "${sunras_qt_plugins}")
endif()
if(NOT sunras_qt_plugins)
  set(sunras_qt_plugins ${CMAKE_INSTALL_LIBDIR}/qt${sunras_qt_major}/plugins)
endif()
set(SUNRAS_QT${sunras_qt_major}_PLUGINDIR "${sunras_qt_plugins}/imageformats" CACHE STRING
    "Where the Qt ${sunras_qt_major} image plugin is installed, under the prefix unless absolute")
install(TARGETS ${target} LIBRARY DESTINATION ${SUNRAS_QT${sunras_qt_major}_PLUGINDIR} COMPONENT qt${sunras_qt_major})
set_property(GLOBAL APPEND PROPERTY SUNRAS_QT_BUILT ${sunras_qt_major})
