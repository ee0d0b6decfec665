# The emulator that runs the tests of a 32-bit Windows (i686) cross build:
# Wine for 32-bit programs, set up by i686-wine.sh (beside this file) in
# <build>/i686-wine when the tests are built. Its launcher becomes
# CMAKE_CROSSCOMPILING_EMULATOR unless one is given
# (-DCMAKE_CROSSCOMPILING_EMULATOR=...; empty for a build without tests).
#
# Only the tests need it: building just the program
# (cmake --build ... --target whitematte) fetches nothing.

include_guard(GLOBAL)

set(_i686_wine_dir "${CMAKE_BINARY_DIR}/i686-wine")
if(DEFINED CMAKE_CROSSCOMPILING_EMULATOR
   AND NOT CMAKE_CROSSCOMPILING_EMULATOR STREQUAL "${_i686_wine_dir}/wine")
  unset(_i686_wine_dir)
  return()
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${_i686_wine_dir}/wine" CACHE FILEPATH
    "Runs i686 Windows executables on the build machine")
# The 32-bit Wine is served by the 64-bit wineserver of the wine64 package.
find_program(WINESERVER_EXECUTABLE wineserver64 PATHS /usr/lib/wine
             NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT WINESERVER_EXECUTABLE)
  message(FATAL_ERROR "The tests of the i686 build need the wine64 package "
                      "(its /usr/lib/wine/wineserver64); install it, or configure "
                      "with -DWHITEMATTE_TESTS=OFF")
endif()

# Under QEMU the 2 GB inflate of the limits tests alone takes over a minute
# on an idle machine, and three on a busy one.
set(WHITEMATTE_TEST_TIME_FACTOR 2)

# Always run: the script returns at once when the set-up is complete, and
# redoes whatever an interrupted or outdated one left.
add_custom_target(i686_wine ALL
  COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/i686-wine.sh" "${_i686_wine_dir}"
  COMMENT "Setting up Wine for the i686 tests in ${_i686_wine_dir}"
  VERBATIM)

unset(_i686_wine_dir)
