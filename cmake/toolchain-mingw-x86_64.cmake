# Cross toolchain: 64-bit Windows (x86_64) with Debian's MinGW-w64 GCC.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake ...

set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# Let CTest (and add_custom_command with the target as program) run the
# test executables under Wine. A cache entry, so the project or the command
# line can replace it (-DCMAKE_CROSSCOMPILING_EMULATOR=...), or empty it.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(WINE64_EXECUTABLE NAMES wine64 wine
               PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
  if(WINE64_EXECUTABLE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE64_EXECUTABLE}
        CACHE FILEPATH "Runs x86_64 Windows executables on the build machine")
  endif()
endif()
