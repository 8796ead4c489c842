# The notices that the launcher templates' third-party code asks to be shipped with it, written
# once per build into ${CMAKE_BINARY_DIR}/package/launcher-notices.txt: the templates carry the
# text as a resource (talvek-pack list --notices prints it from any packed .exe) and the archives'
# NOTICE.txt quotes it. The texts are the licensors' own, read from zstd's release and from the
# toolchain's record of its terms as the distribution installs it, never retyped.
#
# What the launcher links of the toolchain (found with -Wl,-Map, see docs/licences.md): mingw-w64's
# start-up code and C runtime functions, and of GCC only libgcc's stack probe and constructor
# list, which its runtime library exception lets go without a notice. Of the mingw-w64 pieces,
# these come under terms that ask for a notice: gdtoa and mingw_pformat.c (its printf's number
# formatting), Lucent's; stdio/acrt_iob_func.c and stdio/mingw_lock.c, which the record leaves under
# the project's ZPL-2.1. The rest are public domain or the Keith Marshall licence, which asks for
# nothing.

set(TALVEK_MINGW_COPYRIGHT "/usr/share/doc/mingw-w64-x86-64-dev/copyright" CACHE FILEPATH
  "mingw-w64's copyright record (Debian's mingw-w64-x86-64-dev)")

# The zstd release's version, from its header.
function(talvek_zstd_version out)
  file(STRINGS "${ZSTD_SOURCE_DIR}/lib/zstd.h" lines REGEX "^#define ZSTD_VERSION_(MAJOR|MINOR|RELEASE) ")
  string(REGEX REPLACE "[^;]*ZSTD_VERSION_[A-Z]+ +([0-9]+)[^;]*" "\\1" version "${lines}")
  list(JOIN version "." version)
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

# The Copyright field and the licence text of the paragraph of a machine-readable copyright record
# that starts with "Files: <files>", as plain text: continuation lines without their first space,
# and " ." lines empty, as the format writes an empty line.
function(talvek_copyright_terms record files out)
  file(READ "${record}" text)
  # Held apart so that CMake's lists below split at line ends only.
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(FIND "\n${text}" "\nFiles: ${files}\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${record} has no paragraph \"Files: ${files}\": the notices would be incomplete")
  endif()
  string(SUBSTRING "${text}" ${start} -1 paragraph)
  string(FIND "${paragraph}" "\n\n" end)
  string(SUBSTRING "${paragraph}" 0 ${end} paragraph)
  string(REPLACE "\n" ";" lines "${paragraph}")
  set(field "")
  set(copyright "")
  set(licence "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z-]+): ?(.*)$")
      set(field "${CMAKE_MATCH_1}")
      if(field STREQUAL "Copyright")
        string(APPEND copyright "Copyright ${CMAKE_MATCH_2}\n")
      endif()
    elseif(line MATCHES "^ (.*)$")
      set(content "${CMAKE_MATCH_1}")
      if(field STREQUAL "Copyright")
        string(STRIP "${content}" content)
        string(APPEND copyright "Copyright ${content}\n")
      elseif(field STREQUAL "License")
        if(content STREQUAL ".")
          set(content "")
        endif()
        string(APPEND licence "${content}\n")
      endif()
    endif()
  endforeach()
  if(copyright STREQUAL "" OR licence STREQUAL "")
    message(FATAL_ERROR "${record}: the paragraph \"Files: ${files}\" has no copyright or no licence text")
  endif()
  string(REPLACE "<semicolon>" ";" terms "${copyright}\n${licence}")
  set(${out} "${terms}" PARENT_SCOPE)
endfunction()

# Writes the templates' notices to ${CMAKE_BINARY_DIR}/package/launcher-notices.txt and names the
# file in TALVEK_LAUNCHER_NOTICES.
function(talvek_write_launcher_notices)
  if(NOT EXISTS "${TALVEK_MINGW_COPYRIGHT}")
    message(FATAL_ERROR "${TALVEK_MINGW_COPYRIGHT} is missing: the launcher's notices cannot be written "
      "(install mingw-w64-x86-64-dev, as scripts/setup does, or name the record with TALVEK_MINGW_COPYRIGHT)")
  endif()
  talvek_zstd_version(zstd_version)
  file(READ "${ZSTD_SOURCE_DIR}/LICENSE" zstd_licence)
  talvek_copyright_terms("${TALVEK_MINGW_COPYRIGHT}" "mingw-w64-crt/gdtoa/*" lucent)
  talvek_copyright_terms("${TALVEK_MINGW_COPYRIGHT}" "*" zpl)
  set(notices "${CMAKE_BINARY_DIR}/package/launcher-notices.txt")
  file(WRITE "${notices}"
    "Third-party notices of the launcher\n"
    "===================================\n\n"
    "This program was packed with Talvek onefile. Its launcher, the part that unpacks the program and\n"
    "starts it, contains code of others whose licences ask that the notices below be shipped with it.\n"
    "The launcher's own code asks for none.\n\n"
    "1. zstd ${zstd_version}, its decoder\n"
    "\n"
    "${zstd_licence}\n"
    "2. The mingw-w64 runtime: number formatting of its printf (gdtoa, mingw_pformat.c)\n"
    "\n"
    "${lucent}\n"
    "3. The mingw-w64 runtime: stream helpers (stdio/acrt_iob_func.c, stdio/mingw_lock.c)\n"
    "\n"
    "${zpl}")
  set(TALVEK_LAUNCHER_NOTICES "${notices}" PARENT_SCOPE)
endfunction()

# Writes NOTICE.txt for the archive this build makes (the Linux one from the native build, the
# Windows one from the cross build) to ${CMAKE_BINARY_DIR}/package/NOTICE.txt: what each program
# of the archive contains of others' code, with every notice that code asks for.
function(talvek_write_archive_notice)
  talvek_zstd_version(zstd_version)
  file(READ "${TALVEK_LAUNCHER_NOTICES}" launcher_notices)
  set(json_copyright "/usr/share/doc/nlohmann-json3-dev/copyright")
  file(READ "${json_copyright}" json_terms)
  if(WIN32)
    set(pack "bin/talvek-pack.exe")
    set(runtime "the mingw-w64 runtime (start-up code, C runtime functions and winpthreads, for its threads)")
  else()
    set(pack "bin/talvek-pack")
    set(runtime "the GNU C library, linked statically")
  endif()
  set(notice "${CMAKE_BINARY_DIR}/package/NOTICE.txt")
  file(WRITE "${notice}"
    "Third-party notices\n"
    "===================\n\n"
    "Talvek onefile's own code is under the terms in LICENSE, which ask for no notice. The programs\n"
    "of this archive also contain code of others, whose terms follow.\n\n"
    "- bin/launcher.exe and bin/launcher-console.exe, and so every program packed with them, contain\n"
    "  zstd's decoder and parts of the mingw-w64 runtime: part A. launcher-notices.txt holds part A\n"
    "  alone, and `talvek-pack list --notices` prints it from any packed .exe: whoever ships a packed\n"
    "  program ships it with that text (docs/licences.md).\n"
    "- ${pack} contains zstd ${zstd_version} whole (part A, 1: the same terms), nlohmann-json, for\n"
    "  list --json (part B), and ${runtime} (part C).\n"
    "- All programs contain pieces of GCC's runtime (libgcc; libstdc++ in talvek-pack), which the GCC\n"
    "  Runtime Library Exception lets go under any terms, without a notice.\n\n\n"
    "Part A: the launcher templates\n"
    "==============================\n\n"
    "${launcher_notices}\n\n"
    "Part B: nlohmann-json, as its package records its terms\n"
    "=======================================================\n\n"
    "${json_terms}\n\n")
  if(WIN32)
    if(NOT EXISTS "${TALVEK_MINGW_COPYRIGHT}")
      message(FATAL_ERROR "${TALVEK_MINGW_COPYRIGHT} is missing: NOTICE.txt would be incomplete")
    endif()
    file(READ "${TALVEK_MINGW_COPYRIGHT}" mingw_terms)
    file(APPEND "${notice}"
      "Part C: the mingw-w64 runtime in bin/talvek-pack.exe, as the toolchain records its terms\n"
      "=========================================================================================\n\n"
      "${mingw_terms}")
  else()
    set(glibc_copyright "/usr/share/doc/libc6/copyright")
    set(lgpl "/usr/share/common-licenses/LGPL-2.1")
    foreach(record IN ITEMS "${glibc_copyright}" "${lgpl}")
      if(NOT EXISTS "${record}")
        message(FATAL_ERROR "${record} is missing: NOTICE.txt would be incomplete")
      endif()
    endforeach()
    file(READ "${glibc_copyright}" glibc_terms)
    file(READ "${lgpl}" lgpl_text)
    execute_process(COMMAND getconf GNU_LIBC_VERSION OUTPUT_VARIABLE glibc_version
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT glibc_version)
      set(glibc_version "the GNU C library")
    endif()
    file(APPEND "${notice}"
      "Part C: the GNU C library in bin/talvek-pack\n"
      "============================================\n\n"
      "bin/talvek-pack is linked statically with ${glibc_version}, which is under the GNU Lesser General\n"
      "Public License 2.1 (its text follows the library's record of its terms). So that you can link\n"
      "talvek-pack with another version of the library, this archive holds talvek-pack's object files\n"
      "(its own, zstd's) in lib/talvek-onefile/relink/libtalvek-pack.a, and the command that links\n"
      "them with the C library and C++ runtime of the machine it runs on in\n"
      "lib/talvek-onefile/relink/link.sh (docs/licences.md says how). The library's sources are at\n"
      "https://ftp.gnu.org/gnu/glibc/ and, as built here, in the distribution's glibc source package.\n\n"
      "${glibc_terms}\n\n"
      "The GNU Lesser General Public License, version 2.1\n"
      "--------------------------------------------------\n\n"
      "${lgpl_text}")
  endif()
endfunction()
