/*
 * Fills the `libtiff` table either on the first Load_libtiff call or, in a linked build, at its
 * definition.
 */
#include "conversion/tiff/library.h"

#ifdef WHITEMATTE_LOADED_ON_DEMAND

Libtiff libtiff;

void Load_libtiff(const std::string& name) {
    static bool loaded = false;
    if (loaded) return;
    const char* soname = WHITEMATTE_LIBTIFF_SONAME;
    const std::string format = "TIFF";
    // Filled apart, so that a load that throws leaves `libtiff` unchanged.
    Libtiff table;
    WHITEMATTE_LIBTIFF_FUNCTIONS(WHITEMATTE_LOAD_FUNCTION)
    libtiff = table;
    loaded = true;
}

#else

Libtiff libtiff{WHITEMATTE_LIBTIFF_FUNCTIONS(WHITEMATTE_LINKED_FUNCTION)};

void Load_libtiff(const std::string&) {}

#endif
