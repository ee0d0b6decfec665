// Tables of the functions that a decoder calls in a library. The Windows
// programs and the fuzzing build are linked with the library, and the table
// points at its functions from the start. On Linux the library is loaded
// when the first file that needs it is met (WHITEMATTE_LOADED_ON_DEMAND), so
// that a run without such files neither loads it nor waits for its set-up.
#pragma once

#include <string>

// A field of a table: a pointer to the library's function of that name.
#define WHITEMATTE_FUNCTION_POINTER(function) decltype(&::function) function;
// An initialiser of a table's field with the linked function.
#define WHITEMATTE_LINKED_FUNCTION(function) &::function,

#ifdef WHITEMATTE_LOADED_ON_DEMAND
// The library's function `function`; throws Conversion_failure, naming
// the file `name`, if the library cannot be loaded or lacks it, so that
// the file's format (as "TIFF") cannot be read here.
void* Loaded_function(const char* soname, const char* function, const std::string& name, const std::string& format);

// Sets a table's field from the library whose soname `soname` names.
#define WHITEMATTE_LOAD_FUNCTION(function) \
    table.function = reinterpret_cast<decltype(table.function)>(Loaded_function(soname, #function, name, format));
#endif
