# Writes a gdk-pixbuf loader cache that lists the system's loaders (SYSTEM,
# gdk-pixbuf's folder) and LOADER, to CACHE, or to the loaders.cache beside
# LOADER's folder when CACHE is not given. Where LOADER is in SYSTEM itself,
# that is the system's own cache, which gdk-pixbuf-query-loaders then
# writes as it does for any loader installed there.
#   cmake -DQUERY=... -DSYSTEM=... -DLOADER=... [-DCACHE=...] -P loader_cache.cmake
get_filename_component(folder "${LOADER}" DIRECTORY)
if(NOT CACHE)
  get_filename_component(CACHE "${folder}/../loaders.cache" ABSOLUTE)
endif()
if(folder STREQUAL SYSTEM)
  execute_process(COMMAND "${QUERY}" --update-cache RESULT_VARIABLE failed)
else()
  file(GLOB system_loaders "${SYSTEM}/*.so")
  execute_process(COMMAND "${QUERY}" ${system_loaders} "${LOADER}" OUTPUT_FILE "${CACHE}" RESULT_VARIABLE failed)
endif()
if(failed)
  message(FATAL_ERROR "${QUERY} failed: ${failed}")
endif()
