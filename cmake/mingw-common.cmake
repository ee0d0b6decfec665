# Shared part of the MinGW-w64 cross toolchain files.
# Not a toolchain file by itself: toolchain-mingw-<arch>.cmake sets
# MINGW_TRIPLE and CMAKE_SYSTEM_PROCESSOR, then includes this file.

set(CMAKE_SYSTEM_NAME Windows)

# The -posix thread-model compilers: std::thread, std::mutex and friends
# need them (the -win32 ones lack C++11 threads in this GCC).
set(CMAKE_C_COMPILER   ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${MINGW_TRIPLE}-windres)

# Debian installs the MinGW-w64 runtime, headers and libz-mingw-w64-dev here.
set(MINGW_SYSROOT /usr/${MINGW_TRIPLE})

# Libraries, headers and packages come only from the roots listed in
# CMAKE_FIND_ROOT_PATH: whatever prefix the caller put there first (our own
# deps prefix, e.g. -DCMAKE_FIND_ROOT_PATH=<prefix> or windows-deps.cmake),
# then the MinGW sysroot. Never from the build machine's /usr, whose
# headers (jconfig.h, pnglibconf.h) and libraries are for Linux.
# Programs (nasm, awk, the emulator) do come from the build machine.
list(APPEND CMAKE_FIND_ROOT_PATH ${MINGW_SYSROOT})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (FindPkgConfig) must not read the build machine's .pc files
# either. PKG_CONFIG_LIBDIR replaces the default search path;
# PKG_CONFIG_PATH would only be added in front of it.
if(NOT DEFINED ENV{PKG_CONFIG_LIBDIR})
  set(ENV{PKG_CONFIG_LIBDIR} ${MINGW_SYSROOT}/lib/pkgconfig)
endif()
