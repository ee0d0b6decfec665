// The functions of libtiff that the TIFF decoder calls (see
// conversion/library_functions.h).
#pragma once

#include <tiffio.h>

#include <string>

#include "conversion/library_functions.h"

#define WHITEMATTE_LIBTIFF_FUNCTIONS(X)                                                                            \
    X(TIFFClientOpenExt) X(TIFFClose) X(TIFFComputeStrip) X(TIFFComputeTile) X(TIFFGetField)                       \
    X(TIFFGetFieldDefaulted) X(TIFFGetStrileByteCount) X(TIFFGetStrileOffset) X(TIFFIsCODECConfigured)             \
    X(TIFFIsTiled) X(TIFFNumberOfStrips) X(TIFFNumberOfTiles) X(TIFFOpenOptionsAlloc) X(TIFFOpenOptionsFree)       \
    X(TIFFOpenOptionsSetErrorHandlerExtR) X(TIFFOpenOptionsSetMaxSingleMemAlloc)                                  \
    X(TIFFOpenOptionsSetWarningHandlerExtR) X(TIFFRGBAImageBegin) X(TIFFRGBAImageEnd) X(TIFFRGBAImageGet)          \
    X(TIFFRGBAImageOK) X(TIFFReadBufferSetup) X(TIFFReadEncodedStrip) X(TIFFReadEncodedTile) X(TIFFSetField)       \
    X(TIFFStripSize64) X(TIFFTileSize64)

struct Libtiff {
    WHITEMATTE_LIBTIFF_FUNCTIONS(WHITEMATTE_FUNCTION_POINTER)
};
extern Libtiff libtiff;

// Makes `libtiff` usable, loading the library if it is not yet loaded.
// Throws Conversion_failure naming the file `name` if it cannot be.
void Load_libtiff(const std::string& name);
