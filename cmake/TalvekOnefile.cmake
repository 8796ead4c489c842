# talvek_add_onefile: pack an application folder into one launcher .exe as part of a build.
#
#   include(TalvekOnefile)     # with this folder in CMAKE_MODULE_PATH
#   talvek_add_onefile(NAME
#       APP_DIR dir             # the application folder (may be in the build tree)
#       MAIN relpath            # the program to start, relative to APP_DIR
#       [OUTPUT file]           # default: ${CMAKE_CURRENT_BINARY_DIR}/NAME.exe
#       [LAUNCHER template.exe] # default: launcher.exe beside talvek-pack
#       [LEVEL n] [THREADS n] [WINDOW_LOG n] [CHECKSUM]
#       [DEPENDS targets-or-files...]  # what puts files into APP_DIR during the build
#       [ALL])                  # build it with the default target
#
# Adds the custom target NAME, whose output is the packed .exe; the target's property
# TALVEK_ONEFILE_OUTPUT holds its path. The .exe is packed again when a file below APP_DIR, the
# launcher template or talvek-pack changes. Files that the build itself puts into APP_DIR must be
# named in DEPENDS (their targets or files), since they are not there when CMake looks.
#
# talvek-pack is the program in the cache variable TALVEK_PACK_EXECUTABLE, found on the PATH or
# below TALVEK_ROOT (cache variable or environment variable) when not set. It runs on the build
# machine, so a cross build to Windows from Linux uses the Linux talvek-pack.
include_guard(GLOBAL)

function(talvek_add_onefile name)
  cmake_parse_arguments(arg "CHECKSUM;ALL" "APP_DIR;MAIN;OUTPUT;LAUNCHER;LEVEL;THREADS;WINDOW_LOG" "DEPENDS" ${ARGN})
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "talvek_add_onefile(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_APP_DIR OR NOT arg_MAIN)
    message(FATAL_ERROR "talvek_add_onefile(${name}): APP_DIR and MAIN are required")
  endif()

  if(NOT TALVEK_PACK_EXECUTABLE)
    find_program(TALVEK_PACK_EXECUTABLE NAMES talvek-pack
      HINTS ${TALVEK_ROOT} $ENV{TALVEK_ROOT} PATH_SUFFIXES bin dist build/dist
      DOC "the talvek-pack program that packs applications into one .exe")
  endif()
  if(NOT TALVEK_PACK_EXECUTABLE)
    message(FATAL_ERROR "talvek_add_onefile(${name}): talvek-pack not found; set TALVEK_PACK_EXECUTABLE or TALVEK_ROOT")
  endif()

  get_filename_component(app_dir "${arg_APP_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(arg_OUTPUT)
    get_filename_component(output "${arg_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  else()
    set(output "${CMAKE_CURRENT_BINARY_DIR}/${name}.exe")
  endif()

  set(command "${TALVEK_PACK_EXECUTABLE}" pack "${app_dir}" --main "${arg_MAIN}" -o "${output}")
  set(depends "${TALVEK_PACK_EXECUTABLE}")
  if(arg_LAUNCHER)
    get_filename_component(launcher "${arg_LAUNCHER}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND command --launcher "${launcher}")
    list(APPEND depends "${launcher}")
  endif()
  foreach(option LEVEL THREADS WINDOW_LOG)
    if(DEFINED arg_${option})
      string(TOLOWER "${option}" flag)
      string(REPLACE "_" "-" flag "${flag}")
      list(APPEND command "--${flag}" "${arg_${option}}")
    endif()
  endforeach()
  if(arg_CHECKSUM)
    list(APPEND command --checksum)
  endif()

  # The files there now; CONFIGURE_DEPENDS looks again at every build, so added files count too.
  file(GLOB_RECURSE app_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${app_dir}/*")
  list(APPEND depends ${app_files} ${arg_DEPENDS})

  get_filename_component(output_dir "${output}" DIRECTORY)
  add_custom_command(OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${output_dir}"
    COMMAND ${command}
    DEPENDS ${depends}
    COMMENT "Packing ${app_dir} into ${output}"
    VERBATIM)
  if(arg_ALL)
    add_custom_target(${name} ALL DEPENDS "${output}")
  else()
    add_custom_target(${name} DEPENDS "${output}")
  endif()
  set_target_properties(${name} PROPERTIES TALVEK_ONEFILE_OUTPUT "${output}")
endfunction()
