# talvek_add_onefile: pack an application folder into one launcher .exe as part of a build.
#
#   include(TalvekOnefile)     # with this folder in CMAKE_MODULE_PATH
#   talvek_add_onefile(NAME
#       APP_DIR dir             # the application folder (may be in the build tree)
#       MAIN relpath            # the program to start, relative to APP_DIR: a Windows .exe
#                               # (x86-64, x86 or ARM64), not a script or DLL
#       [OUTPUT file]           # default: ${CMAKE_CURRENT_BINARY_DIR}/NAME.exe; not inside APP_DIR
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

  # talvek-pack refuses these when it runs; said here already, the mistake shows at configure time.
  cmake_path(IS_PREFIX app_dir "${output}" NORMALIZE output_inside)
  if(output_inside)
    message(FATAL_ERROR "talvek_add_onefile(${name}): OUTPUT ${output} lies inside APP_DIR ${app_dir}, so every "
      "later pack would carry it; put it outside")
  endif()
  get_filename_component(main_extension "${arg_MAIN}" LAST_EXT)
  string(TOLOWER "${main_extension}" main_extension)
  if(main_extension STREQUAL ".cmd" OR main_extension STREQUAL ".bat")
    message(FATAL_ERROR "talvek_add_onefile(${name}): MAIN ${arg_MAIN} is a batch script, not a Windows program: the "
      "launcher starts its main program with the launcher's own command line, and Windows would run a script as "
      "\"cmd.exe /c\" with that line, which starts the launcher again, without end; make MAIN an .exe (which may run "
      "the script)")
  endif()
  # A main program the build makes is checked by talvek-pack; one that is there already, here too.
  set(main_file "${app_dir}/${arg_MAIN}")
  if(EXISTS "${main_file}" AND NOT IS_DIRECTORY "${main_file}")
    file(READ "${main_file}" main_start LIMIT 2 HEX)
    if(NOT main_start STREQUAL "4d5a")
      message(FATAL_ERROR "talvek_add_onefile(${name}): MAIN ${main_file} is not a Windows program (an executable "
        "image starts with \"MZ\")")
    endif()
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
