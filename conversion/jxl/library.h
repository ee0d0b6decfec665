// The libjxl functions the JPEG XL decoder calls (see
// conversion/linked_library.h): linked, or where the build names libjxl's
// shared object (WHITEMATTE_JXL_SONAME), loaded when the first JPEG XL file
// is met.
#pragma once

#include <jxl/decode.h>

#include <string>

#include "conversion/linked_library.h"

#define WHITEMATTE_JXL_FUNCTIONS(F)                                                                     \
    F(JxlDecoderCreate) F(JxlDecoderDestroy) F(JxlDecoderSubscribeEvents) F(JxlDecoderSetKeepOrientation) \
    F(JxlDecoderSetCoalescing) F(JxlDecoderSetInput) F(JxlDecoderCloseInput) F(JxlDecoderProcessInput)    \
    F(JxlDecoderGetBasicInfo) F(JxlDecoderGetExtraChannelInfo) F(JxlDecoderGetFrameHeader)               \
    F(JxlDecoderImageOutBufferSize) F(JxlDecoderSetImageOutBuffer)

struct Jxl_library {
    WHITEMATTE_JXL_FUNCTIONS(WHITEMATTE_FIELD)
};

// libjxl; throws Conversion_failure naming `name` where it cannot be loaded.
const Jxl_library& Jxl(const std::string& name);
