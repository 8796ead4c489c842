# find_package(TalvekOnefile CONFIG REQUIRED): talvek-pack, its launcher templates and
# talvek_add_onefile, from an unpacked release archive or an installed tree
# (PREFIX/lib/cmake/TalvekOnefile/, found through CMAKE_PREFIX_PATH or TalvekOnefile_DIR).
#
#   Talvek::pack              imported executable: talvek-pack, run on the build machine
#   Talvek::launcher          imported executable: the launcher template launcher.exe
#   Talvek::launcher_console  imported executable: launcher-console.exe, when the package has it
#   talvek_add_onefile(...)   see TalvekOnefile.cmake beside this file
#
# talvek-pack is the one TALVEK_PACK_EXECUTABLE names when set, otherwise the package's own, in
# PREFIX/bin (or in PREFIX itself, the flat build/dist folder of a build). The templates are the
# ones beside it, where talvek-pack takes its default. The package is relocatable: every path is
# taken from where this file is.
include("${CMAKE_CURRENT_LIST_DIR}/TalvekOnefile.cmake")

get_filename_component(_talvek_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
_talvek_onefile_type_given_pack()
if(NOT TALVEK_PACK_EXECUTABLE)
  # The package's own only: another talvek-pack on the PATH may be of another version.
  find_program(TALVEK_PACK_EXECUTABLE NAMES talvek-pack PATHS "${_talvek_prefix}/bin" "${_talvek_prefix}"
    NO_DEFAULT_PATH DOC "the talvek-pack program that packs applications into one .exe")
endif()

if(NOT TALVEK_PACK_EXECUTABLE)
  set(TalvekOnefile_FOUND FALSE)
  set(TalvekOnefile_NOT_FOUND_MESSAGE "no talvek-pack for this machine in ${_talvek_prefix}/bin (a package for Linux holds talvek-pack, one for Windows talvek-pack.exe); or name one with TALVEK_PACK_EXECUTABLE")
  return()
elseif(NOT EXISTS "${TALVEK_PACK_EXECUTABLE}" OR IS_DIRECTORY "${TALVEK_PACK_EXECUTABLE}")
  set(TalvekOnefile_FOUND FALSE)
  set(TalvekOnefile_NOT_FOUND_MESSAGE "TALVEK_PACK_EXECUTABLE ${TALVEK_PACK_EXECUTABLE}: no such program")
  return()
endif()
get_filename_component(_talvek_pack_dir "${TALVEK_PACK_EXECUTABLE}" DIRECTORY)
if(NOT TARGET Talvek::pack)
  add_executable(Talvek::pack IMPORTED)
  set_target_properties(Talvek::pack PROPERTIES IMPORTED_LOCATION "${TALVEK_PACK_EXECUTABLE}")
  # A talvek-pack named by TALVEK_PACK_EXECUTABLE may have no templates beside it; talvek-pack then
  # says where it looked, unless LAUNCHER names one.
  if(EXISTS "${_talvek_pack_dir}/launcher.exe")
    add_executable(Talvek::launcher IMPORTED)
    set_target_properties(Talvek::launcher PROPERTIES IMPORTED_LOCATION "${_talvek_pack_dir}/launcher.exe")
  endif()
  if(EXISTS "${_talvek_pack_dir}/launcher-console.exe")
    add_executable(Talvek::launcher_console IMPORTED)
    set_target_properties(Talvek::launcher_console PROPERTIES IMPORTED_LOCATION "${_talvek_pack_dir}/launcher-console.exe")
  endif()
endif()
unset(_talvek_prefix)
unset(_talvek_pack_dir)
