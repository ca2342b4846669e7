# The Python package (python/): its native module, built with pybind11 where
# SUNRAS_PYTHON asks for it, and its tests. The interpreter is Debian's
# /usr/bin/python3, whose packages (numpy, Pillow) the tests use, unless
# Python_EXECUTABLE names another.
if(SUNRAS_PYTHON STREQUAL "OFF")
  return()
endif()
if(NOT DEFINED Python_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python_EXECUTABLE /usr/bin/python3)
endif()
set(sunras_python_required)
if(SUNRAS_PYTHON STREQUAL "ON")
  set(sunras_python_required REQUIRED)
endif()
find_package(Python 3.8 COMPONENTS Interpreter Development.Module ${sunras_python_required})
if(Python_Development.Module_FOUND)
  execute_process(COMMAND ${Python_EXECUTABLE} -m pybind11 --cmakedir
                  OUTPUT_VARIABLE sunras_pybind11_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(PYBIND11_FINDPYTHON ON)
  find_package(pybind11 2.6 CONFIG ${sunras_python_required} HINTS ${sunras_pybind11_dir})
endif()

if(pybind11_FOUND)
  # The libraries go into a shared module.
  set_target_properties(sunras_support sunras_raster sunras_converter sunras_quantizer PROPERTIES
                        POSITION_INDEPENDENT_CODE ON)
  sunras_test_folder(python)  # built for its tests; pip builds its own
  set(sunras_python_test ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR}/python/tests/run_tests.py)
else()
  message(STATUS "pybind11 or Python's headers not found: the Python module is not built")
  set(sunras_python_test sh -c "echo 'the Python module is not built: pybind11 or Python headers are missing'; [ -z \"$CI\" ] && exit 77; exit 1")
endif()
if(SUNRAS_BUILD_TESTS)
  add_test(NAME python.pytest COMMAND ${sunras_python_test})
  set_tests_properties(python.pytest PROPERTIES SKIP_RETURN_CODE 77 COST 10
    ENVIRONMENT "PYTHONPATH=${PROJECT_BINARY_DIR}/python;SUNRAS_BIN=${PROJECT_BINARY_DIR}")
endif()
