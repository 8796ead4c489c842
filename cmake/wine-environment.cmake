# The environment under which tests start wine: the project's own prefix, quiet, no debugger.
if(DEFINED ENV{WINEPREFIX})
  set(default_prefix "$ENV{WINEPREFIX}")
else()
  # Beside the build trees, where make.sh and scripts/setup make it.
  get_filename_component(default_prefix "${CMAKE_BINARY_DIR}/../wineprefix" ABSOLUTE)
endif()
set(TALVEK_WINEPREFIX "${default_prefix}" CACHE PATH "wine prefix the tests run in")
set(TALVEK_WINE_ENVIRONMENT "WINEPREFIX=${TALVEK_WINEPREFIX}" "WINEDEBUG=-all" "WINEDLLOVERRIDES=winedbg.exe=d")
