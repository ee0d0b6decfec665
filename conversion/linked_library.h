// A library's functions as the decoders call them: linked, or, where the
// build names the library's shared object (the Linux build's libjxl and
// OpenJPEG), loaded by that name when the first file that needs it is met.
// A run without such files then maps none of it: libjxl brings highway,
// brotli and lcms2, and highway's start-up code stops valgrind. The Debian
// package names their packages itself (packaging/CMakeLists.txt).
//
// A library's functions are listed once, as FUNCTIONS(F) calling F(name)
// for each: WHITEMATTE_FIELD makes a struct's pointers of their types under
// their names, WHITEMATTE_LINKED the struct's value where they are linked,
// and WHITEMATTE_LOAD fills `functions` from the shared object `soname`,
// clearing `complete` for any it lacks.
#pragma once

#include "platform/platform.h"

#define WHITEMATTE_FIELD(function) decltype(&::function) function;
#define WHITEMATTE_LINKED(function) &::function,
#define WHITEMATTE_LOAD(function)                                                                                \
    functions.function = reinterpret_cast<decltype(&::function)>(platform::Library_function(soname, #function)); \
    complete = complete && functions.function != nullptr;
