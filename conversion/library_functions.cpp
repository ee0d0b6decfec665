/*
 * Looks up a library's function by name and turns a null result into a Conversion_failure naming
 * the file, its format and the library, so callers need no check.
 */
#include "conversion/library_functions.h"

#include "conversion/flatten.h"
#include "platform/platform.h"

void* Loaded_function(const char* soname, const char* function, const std::string& name, const std::string& format) {
    void* found = platform::Library_function(soname, function);
    if (found == nullptr)
        throw Conversion_failure(name + ": cannot convert " + format + " images here (the library " + soname +
                                 " is not installed, or is not the version this program was built for)");
    return found;
}
