#include "conversion/jpeg2000/library.h"

#include "conversion/flatten.h"

#ifdef WHITEMATTE_OPENJPEG_SONAME

const Openjpeg_library& Openjpeg(const std::string& name) {
    static const Openjpeg_library* const loaded = []() -> const Openjpeg_library* {
        static Openjpeg_library functions{};
        const char* soname = WHITEMATTE_OPENJPEG_SONAME;
        bool complete = true;
        WHITEMATTE_OPENJPEG_FUNCTIONS(WHITEMATTE_LOAD)
        return complete ? &functions : nullptr;
    }();
    if (loaded == nullptr)
        throw Conversion_failure(name + ": cannot decode JPEG 2000 images here: " WHITEMATTE_OPENJPEG_SONAME
                                        " is missing or incomplete");
    return *loaded;
}

#else

const Openjpeg_library& Openjpeg(const std::string&) {
    static constexpr Openjpeg_library linked = {WHITEMATTE_OPENJPEG_FUNCTIONS(WHITEMATTE_LINKED)};
    return linked;
}

#endif
