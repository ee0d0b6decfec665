// The functions of libjxl that the JPEG XL decoder calls (see
// conversion/library_functions.h).
#pragma once

#include <jxl/decode.h>

#include <string>

#include "conversion/library_functions.h"

#define WHITEMATTE_JXL_FUNCTIONS(F)                                                                     \
    F(JxlDecoderCreate) F(JxlDecoderDestroy) F(JxlDecoderSubscribeEvents) F(JxlDecoderSetKeepOrientation) \
    F(JxlDecoderSetCoalescing) F(JxlDecoderSetInput) F(JxlDecoderCloseInput) F(JxlDecoderProcessInput)    \
    F(JxlDecoderGetBasicInfo) F(JxlDecoderGetExtraChannelInfo) F(JxlDecoderGetFrameHeader)               \
    F(JxlDecoderImageOutBufferSize) F(JxlDecoderSetImageOutBuffer)

struct Jxl_library {
    WHITEMATTE_JXL_FUNCTIONS(WHITEMATTE_FUNCTION_POINTER)
};

// libjxl; throws Conversion_failure naming `name` where it cannot be loaded.
const Jxl_library& Jxl(const std::string& name);
