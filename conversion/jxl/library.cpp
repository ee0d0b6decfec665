/*
 * Hands out one shared table of libjxl's functions, filled by name on demand or fixed at compile
 * time.
 */
#include "conversion/jxl/library.h"

#ifdef WHITEMATTE_LOADED_ON_DEMAND

const Jxl_library& Jxl(const std::string& name) {
    static Jxl_library loaded;
    static bool complete = false;
    if (!complete) {
        const char* soname = WHITEMATTE_JXL_SONAME;
        const std::string format = "JPEG XL";
        Jxl_library table;
        WHITEMATTE_JXL_FUNCTIONS(WHITEMATTE_LOAD_FUNCTION)
        loaded = table;
        // Reached only if no load threw; after a failure the next call tries again.
        complete = true;
    }
    return loaded;
}

#else

const Jxl_library& Jxl(const std::string&) {
    static constexpr Jxl_library linked = {WHITEMATTE_JXL_FUNCTIONS(WHITEMATTE_LINKED_FUNCTION)};
    return linked;
}

#endif
