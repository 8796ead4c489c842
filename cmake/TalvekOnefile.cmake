# talvek_add_onefile: pack an application folder into one launcher .exe as part of a build.
#
#   find_package(TalvekOnefile CONFIG REQUIRED)   # the package of a release archive or install
#   # or: include(TalvekOnefile) with this folder in CMAKE_MODULE_PATH
#   talvek_add_onefile(NAME
#       APP_DIR dir             # the application folder (may be in the build tree)
#       MAIN relpath            # the program to start, relative to APP_DIR: a Windows .exe
#                               # (x86-64, x86 or ARM64), not a script or DLL
#       [OUTPUT file]           # default: ${CMAKE_CURRENT_BINARY_DIR}/NAME.exe; not inside APP_DIR
#       [MAIN_ARGS text]        # arguments MAIN gets before the user's, e.g. [[{APP_DIR}\app\main.js]]
#                               # for a runtime and its script ({APP_DIR}: where the .exe unpacks)
#       [LAUNCHER template.exe] # default: the template beside talvek-pack that suits MAIN
#       [SUBSYSTEM console|gui] # take that one of the templates beside talvek-pack instead
#       [ICON file]             # the icon the .exe shows: an .ico, or an .exe/.dll's first icon
#                               # group (default: MAIN's, or the launcher's when MAIN has none)
#       [VERSION_INFO file]     # the version record, from an .exe/.dll (default: MAIN's, or a
#                               # neutral one naming MAIN)
#       [COMPANY text] [PRODUCT text] [VERSION x.y.z.w] [DESCRIPTION text] [COPYRIGHT text]
#                               # the version record's texts (over MAIN's or VERSION_INFO's),
#                               # and {COMPANY}, {PRODUCT} and {VERSION} in UNPACK_TO
#       [LAUNCHER_RESOURCES]    # keep the launcher's own icon and version record
#       [LEVEL n] [THREADS n] [WINDOW_LOG n] [FRAMES n]  # FRAMES: zstd frames the launcher
#                               # decodes on several cores (default one per 16 MiB; 1: one frame)
#       [UNPACK_TO spec]        # where the .exe unpacks, e.g. [[{CACHE_DIR}\{PRODUCT}\{VERSION}]]
#                               # for a kept folder (a bracket argument keeps the backslashes,
#                               # which a quoted one would drop unless doubled)
#       [NO_CHECKSUM]           # leave out the content checksum the launcher verifies (CHECKSUM,
#                               # the default, may be given too)
#       [DEPENDS targets-or-files...]  # what puts files into APP_DIR during the build
#       [ALL])                  # build it with the default target
#
# Adds the custom target NAME, whose output is the packed .exe; the target's property
# TALVEK_ONEFILE_OUTPUT holds its path. Relative APP_DIR, LAUNCHER, ICON and VERSION_INFO are taken
# from the current source folder, a relative OUTPUT from the current build folder.
#
# The .exe is packed again when a file below APP_DIR changes, when a file is added to APP_DIR or
# removed from it (whatever its time stamp: `cp -p` and file(COPY) keep old ones), and when the
# launcher template or talvek-pack changes; a build with nothing changed packs nothing. Every build
# looks at the folder's file list (CMake's CONFIGURE_DEPENDS), so a changed list re-runs CMake,
# which compares the list with the one the last pack took. Files that the build itself puts into
# APP_DIR must be named in DEPENDS (their targets or files); the build after they first appear
# re-runs CMake once without packing again.
#
# talvek-pack is the program in the cache variable TALVEK_PACK_EXECUTABLE, which find_package sets
# to the package's own when not set; without the package, the one found on the PATH or below
# TALVEK_ROOT (cache variable or environment variable). A relative path given on the command line
# (-DTALVEK_PACK_EXECUTABLE=build/dist/talvek-pack) is taken from the folder cmake was started in.
# It runs on the build machine, so a cross build to Windows from Linux uses the Linux talvek-pack;
# nothing here needs wine. Without LAUNCHER, talvek-pack takes a template beside itself
# (launcher.exe, or launcher-console.exe for a console program), and a change to those files
# packs again too.
include_guard(GLOBAL)

# The files below app_dir, relative and sorted: what a pack takes from the folder. Extra arguments
# go to file(GLOB_RECURSE) (CONFIGURE_DEPENDS).
function(_talvek_onefile_files app_dir out_var)
  file(GLOB_RECURSE files ${ARGN} LIST_DIRECTORIES false RELATIVE "${app_dir}" "${app_dir}/*")
  list(SORT files)
  set(${out_var} "${files}" PARENT_SCOPE)
endfunction()

# Script mode, run by the pack step after talvek-pack: records the file list that pack took.
if(CMAKE_SCRIPT_MODE_FILE)
  if(DEFINED TALVEK_ONEFILE_APP_DIR AND DEFINED TALVEK_ONEFILE_RECORD)
    _talvek_onefile_files("${TALVEK_ONEFILE_APP_DIR}" files)
    list(JOIN files "\n" listing)
    file(WRITE "${TALVEK_ONEFILE_RECORD}" "${listing}")
  endif()
  return()
endif()

# A TALVEK_PACK_EXECUTABLE given with -D and no type becomes a file path, which CMake makes
# absolute against the folder cmake was started in: what the person typing it meant.
function(_talvek_onefile_type_given_pack)
  get_property(given_type CACHE TALVEK_PACK_EXECUTABLE PROPERTY TYPE)
  if(given_type STREQUAL "UNINITIALIZED")
    set(TALVEK_PACK_EXECUTABLE "$CACHE{TALVEK_PACK_EXECUTABLE}" CACHE FILEPATH
      "the talvek-pack program that packs applications into one .exe")
  endif()
endfunction()

# The talvek-pack to run, as an absolute path in out_var.
function(_talvek_onefile_pack_executable name out_var)
  _talvek_onefile_type_given_pack()
  if(NOT TALVEK_PACK_EXECUTABLE)
    find_program(TALVEK_PACK_EXECUTABLE NAMES talvek-pack
      HINTS ${TALVEK_ROOT} $ENV{TALVEK_ROOT} PATH_SUFFIXES bin dist build/dist
      DOC "the talvek-pack program that packs applications into one .exe")
  endif()
  if(NOT TALVEK_PACK_EXECUTABLE)
    message(FATAL_ERROR "talvek_add_onefile(${name}): talvek-pack not found; set TALVEK_PACK_EXECUTABLE or TALVEK_ROOT")
  endif()
  if(NOT IS_ABSOLUTE "${TALVEK_PACK_EXECUTABLE}")
    message(FATAL_ERROR "talvek_add_onefile(${name}): TALVEK_PACK_EXECUTABLE ${TALVEK_PACK_EXECUTABLE} is a relative "
      "path, which the build would look for in its own folder; give an absolute path, or give it on the command line "
      "without a type (-DTALVEK_PACK_EXECUTABLE=${TALVEK_PACK_EXECUTABLE}), where it is taken from the folder cmake is "
      "started in")
  endif()
  set(${out_var} "${TALVEK_PACK_EXECUTABLE}" PARENT_SCOPE)
endfunction()

function(talvek_add_onefile name)
  cmake_parse_arguments(arg "CHECKSUM;NO_CHECKSUM;ALL;LAUNCHER_RESOURCES"
    "APP_DIR;MAIN;OUTPUT;LAUNCHER;SUBSYSTEM;ICON;VERSION_INFO;LEVEL;THREADS;WINDOW_LOG;FRAMES;UNPACK_TO;COMPANY;PRODUCT;VERSION;DESCRIPTION;COPYRIGHT;MAIN_ARGS"
    "DEPENDS" ${ARGN})
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "talvek_add_onefile(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_APP_DIR OR NOT arg_MAIN)
    message(FATAL_ERROR "talvek_add_onefile(${name}): APP_DIR and MAIN are required")
  endif()
  _talvek_onefile_pack_executable(${name} pack_executable)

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

  set(command "${pack_executable}" pack "${app_dir}" --main "${arg_MAIN}" -o "${output}")
  set(depends "${pack_executable}")
  if(DEFINED arg_SUBSYSTEM)
    if(NOT arg_SUBSYSTEM MATCHES "^(console|gui)$")
      message(FATAL_ERROR "talvek_add_onefile(${name}): SUBSYSTEM takes console or gui, not \"${arg_SUBSYSTEM}\"")
    endif()
    if(arg_LAUNCHER)
      message(FATAL_ERROR "talvek_add_onefile(${name}): SUBSYSTEM chooses among the templates beside talvek-pack, "
        "LAUNCHER names one itself: give one of them")
    endif()
    list(APPEND command --subsystem "${arg_SUBSYSTEM}")
  endif()
  if(arg_LAUNCHER)
    get_filename_component(launcher "${arg_LAUNCHER}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND command --launcher "${launcher}")
    list(APPEND depends "${launcher}")
  else()
    # talvek-pack's own default, the template beside it that suits the main program; when it is
    # missing, talvek-pack says so where it looked.
    get_filename_component(pack_dir "${pack_executable}" DIRECTORY)
    foreach(template launcher.exe launcher-console.exe)
      if(EXISTS "${pack_dir}/${template}")
        list(APPEND depends "${pack_dir}/${template}")
      endif()
    endforeach()
  endif()
  # The files the .exe takes its face from are inputs like the template: a change packs again.
  foreach(option ICON VERSION_INFO)
    if(DEFINED arg_${option})
      get_filename_component(source "${arg_${option}}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      string(TOLOWER "${option}" flag)
      string(REPLACE "_" "-" flag "${flag}")
      list(APPEND command "--${flag}" "${source}")
      list(APPEND depends "${source}")
    endif()
  endforeach()
  if(arg_LAUNCHER_RESOURCES)
    foreach(option ICON VERSION_INFO COMPANY PRODUCT VERSION DESCRIPTION COPYRIGHT)
      if(DEFINED arg_${option})
        message(FATAL_ERROR "talvek_add_onefile(${name}): LAUNCHER_RESOURCES keeps the launcher's icon and version "
          "record, ${option} replaces a part of them: give one or the other")
      endif()
    endforeach()
    list(APPEND command --launcher-resources)
  endif()
  # A keyword given an empty value (an unset variable, say) leaves its variable undefined, which
  # would drop the option without a word.
  foreach(option ${arg_KEYWORDS_MISSING_VALUES})
    if(option MATCHES "^(COMPANY|PRODUCT|VERSION|DESCRIPTION|COPYRIGHT|MAIN_ARGS)$")
      message(FATAL_ERROR "talvek_add_onefile(${name}): ${option} is given without a value (or with an empty one); "
        "give the text, or leave ${option} out")
    endif()
  endforeach()
  foreach(option LEVEL THREADS WINDOW_LOG FRAMES UNPACK_TO COMPANY PRODUCT VERSION DESCRIPTION COPYRIGHT MAIN_ARGS)
    if(DEFINED arg_${option})
      string(TOLOWER "${option}" flag)
      string(REPLACE "_" "-" flag "${flag}")
      list(APPEND command "--${flag}" "${arg_${option}}")
    endif()
  endforeach()
  if(arg_CHECKSUM AND arg_NO_CHECKSUM)
    message(FATAL_ERROR "talvek_add_onefile(${name}): CHECKSUM and NO_CHECKSUM contradict each other; give one of them")
  elseif(arg_CHECKSUM)
    list(APPEND command --checksum)
  elseif(arg_NO_CHECKSUM)
    list(APPEND command --no-checksum)
  endif()

  # Each file's time stamp tells when its contents change, but not when a file comes or goes: a
  # file copied in with an old stamp is older than the .exe, and a removed one is no dependency at
  # all. So the pack also depends on a stamp holding the file list, rewritten when the list differs
  # from the one the last pack recorded. CONFIGURE_DEPENDS makes every build look at the list and
  # re-run CMake, and so this comparison, when it changed.
  _talvek_onefile_files("${app_dir}" app_files CONFIGURE_DEPENDS)
  list(JOIN app_files "\n" listing)
  set(record_dir "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/talvek_onefile_${name}")
  set(listing_stamp "${record_dir}/files.stamp")
  set(packed_record "${record_dir}/packed-files.txt")
  set(packed_listing)
  if(EXISTS "${packed_record}")
    file(READ "${packed_record}" packed_listing)
  endif()
  if(NOT EXISTS "${packed_record}" OR NOT EXISTS "${listing_stamp}" OR NOT packed_listing STREQUAL listing)
    file(WRITE "${listing_stamp}" "${listing}")
  endif()
  list(TRANSFORM app_files PREPEND "${app_dir}/")
  list(APPEND depends ${app_files} "${listing_stamp}" ${arg_DEPENDS})

  get_filename_component(output_dir "${output}" DIRECTORY)
  add_custom_command(OUTPUT "${output}"
    BYPRODUCTS "${packed_record}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${output_dir}"
    COMMAND ${command}
    COMMAND ${CMAKE_COMMAND} "-DTALVEK_ONEFILE_APP_DIR=${app_dir}" "-DTALVEK_ONEFILE_RECORD=${packed_record}"
      -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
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
