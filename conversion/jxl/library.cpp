#include "conversion/jxl/library.h"

#include "conversion/flatten.h"

#ifdef WHITEMATTE_JXL_SONAME

const Jxl_library& Jxl(const std::string& name) {
    static const Jxl_library* const loaded = []() -> const Jxl_library* {
        static Jxl_library functions{};
        const char* soname = WHITEMATTE_JXL_SONAME;
        bool complete = true;
        WHITEMATTE_JXL_FUNCTIONS(WHITEMATTE_LOAD)
        return complete ? &functions : nullptr;
    }();
    if (loaded == nullptr)
        throw Conversion_failure(name + ": cannot decode JPEG XL images here: " WHITEMATTE_JXL_SONAME
                                        " is missing or incomplete");
    return *loaded;
}

#else

const Jxl_library& Jxl(const std::string&) {
    static constexpr Jxl_library linked = {WHITEMATTE_JXL_FUNCTIONS(WHITEMATTE_LINKED)};
    return linked;
}

#endif
