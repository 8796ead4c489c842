# bench/run configures a cross build of its own with this file as CMAKE_PROJECT_INCLUDE when the
# project's cross build does not take in bench/: it adds the benchmark programs at the end of the
# top directory.
if(WIN32 AND CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL include ${CMAKE_SOURCE_DIR}/bench/CMakeLists.txt)
endif()
