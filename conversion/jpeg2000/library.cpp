/*
 * Hands out one shared table of OpenJPEG's functions, loaded at the first call or linked at build
 * time.
 */
#include "conversion/jpeg2000/library.h"

#ifdef WHITEMATTE_LOADED_ON_DEMAND

const Openjpeg_library& Openjpeg(const std::string& name) {
    static Openjpeg_library loaded;
    static bool complete = false;
    if (!complete) {
        const char* soname = WHITEMATTE_OPENJPEG_SONAME;
        const std::string format = "JPEG 2000";
        // Filled apart from `loaded`, so after a throw the next call starts over.
        Openjpeg_library table;
        WHITEMATTE_OPENJPEG_FUNCTIONS(WHITEMATTE_LOAD_FUNCTION)
        loaded = table;
        complete = true;
    }
    return loaded;
}

#else

const Openjpeg_library& Openjpeg(const std::string&) {
    static constexpr Openjpeg_library linked = {WHITEMATTE_OPENJPEG_FUNCTIONS(WHITEMATTE_LINKED_FUNCTION)};
    return linked;
}

#endif
