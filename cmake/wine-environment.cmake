# The environment under which tests start wine: the project's own prefix, quiet, no debugger.
if(DEFINED ENV{WINEPREFIX})
  set(default_prefix "$ENV{WINEPREFIX}")
else()
  set(default_prefix "${PROJECT_SOURCE_DIR}/build/wineprefix")
endif()
set(TALVEK_WINEPREFIX "${default_prefix}" CACHE PATH "wine prefix the tests run in")
set(TALVEK_WINE_ENVIRONMENT "WINEPREFIX=${TALVEK_WINEPREFIX}" "WINEDEBUG=-all" "WINEDLLOVERRIDES=winedbg.exe=d")
