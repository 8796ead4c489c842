# Cross build for 64-bit Windows with mingw-w64.
# The posix-thread flavour of the compilers: the win32 flavour has no std::thread/std::mutex,
# and GoogleTest does not build with it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_ASM_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# wine runs the cross-built tests; a project that only builds (and packs) needs none.
find_program(TALVEK_WINE NAMES wine wine64)
if(TALVEK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TALVEK_WINE})
endif()
