# Cross toolchain: 32-bit Windows (i686) with Debian's MinGW-w64 GCC.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake ...
# No emulator is set here: the project sets up one for its tests
# (i686-wine.cmake).

set(MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
# Every processor that runs the Windows programs has SSE2, and the libraries
# built with this file (libpng's filters, zlib, libwebp) use it only if told.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
