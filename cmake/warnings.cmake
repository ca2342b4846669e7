# Warnings are set per target, so that third-party code is never built with them.
function(sunras_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wold-style-cast -Wnull-dereference -Wimplicit-fallthrough -Wformat=2
    -Wcast-qual -Wundef -Wvla)
  if(SUNRAS_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
