/*
 * Fills the three function tables through which the HEIF decoder and its plugins call their
 * libraries. With WHITEMATTE_LOADED_ON_DEMAND the tables start zeroed and the first successful
 * call of Load_heif_libraries fills them; otherwise they are initialised with the linked functions
 * and that call does nothing.
 */
#include "conversion/heif/libraries.h"

#ifdef WHITEMATTE_LOADED_ON_DEMAND

Libheif libheif;
Libde265 libde265;
Dav1d dav1d;

void Load_heif_libraries(const std::string& name, const std::string& format) {
    static bool loaded = false;
    if (loaded) return;
    // All three before any is used, so that a table is never half filled.
    Libheif heif;
    Libde265 de265;
    Dav1d av1;
    {
        Libheif& table = heif;
        const char* soname = WHITEMATTE_LIBHEIF_SONAME;
        WHITEMATTE_LIBHEIF_FUNCTIONS(WHITEMATTE_LOAD_FUNCTION)
    }
    {
        Libde265& table = de265;
        const char* soname = WHITEMATTE_LIBDE265_SONAME;
        WHITEMATTE_LIBDE265_FUNCTIONS(WHITEMATTE_LOAD_FUNCTION)
    }
    {
        Dav1d& table = av1;
        const char* soname = WHITEMATTE_DAV1D_SONAME;
        WHITEMATTE_DAV1D_FUNCTIONS(WHITEMATTE_LOAD_FUNCTION)
    }
    libheif = heif;
    libde265 = de265;
    dav1d = av1;
    // Set last: a load that throws leaves this false, so the next call starts again.
    loaded = true;
}

#else

Libheif libheif{WHITEMATTE_LIBHEIF_FUNCTIONS(WHITEMATTE_LINKED_FUNCTION)};
Libde265 libde265{WHITEMATTE_LIBDE265_FUNCTIONS(WHITEMATTE_LINKED_FUNCTION)};
Dav1d dav1d{WHITEMATTE_DAV1D_FUNCTIONS(WHITEMATTE_LINKED_FUNCTION)};

void Load_heif_libraries(const std::string&, const std::string&) {}

#endif
