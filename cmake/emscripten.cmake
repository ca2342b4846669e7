# Building for WebAssembly with emscripten: the library, the npm package's
# module and the commands for Node.
#   cmake --workflow --preset wasm
# Finds emcc on PATH (Debian's emscripten, or an emsdk's) and uses the
# toolchain that comes with it.
find_program(SUNRAS_EMCC emcc REQUIRED)
file(REAL_PATH ${SUNRAS_EMCC} sunras_emcc_real)
get_filename_component(sunras_emscripten_root ${sunras_emcc_real} DIRECTORY)
if(NOT EXISTS ${sunras_emscripten_root}/cmake/Modules/Platform/Emscripten.cmake)
  # Debian's emcc is a wrapper script next to the installed tree's.
  set(sunras_emscripten_root /usr/share/emscripten)
endif()
include(${sunras_emscripten_root}/cmake/Modules/Platform/Emscripten.cmake)

# emscripten's JavaScript optimizer needs acorn, which Debian keeps in its
# own Node folder.
if(EXISTS /usr/share/nodejs/acorn)
  set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env NODE_PATH=/usr/share/nodejs)
endif()

# Vector code: SIMD128, with the SSE2 and SSSE3 intrinsics the hot loops use carried
# over to it.
set(CMAKE_CXX_FLAGS_INIT "-msimd128 -mssse3 -mbulk-memory -fwasm-exceptions")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-mbulk-memory -fwasm-exceptions")
