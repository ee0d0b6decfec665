// The functions of OpenJPEG that the JPEG 2000 decoder calls (see
// conversion/library_functions.h).
#pragma once

#include <openjpeg.h>

#include <string>

#include "conversion/library_functions.h"

#define WHITEMATTE_OPENJPEG_FUNCTIONS(F)                                                                  \
    F(opj_create_decompress) F(opj_destroy_codec) F(opj_set_error_handler) F(opj_set_warning_handler)    \
    F(opj_set_info_handler) F(opj_set_default_decoder_parameters) F(opj_setup_decoder)                   \
    F(opj_decoder_set_strict_mode) F(opj_codec_set_threads) F(opj_stream_create) F(opj_stream_destroy)   \
    F(opj_stream_set_user_data) F(opj_stream_set_user_data_length) F(opj_stream_set_read_function)       \
    F(opj_stream_set_skip_function) F(opj_stream_set_seek_function) F(opj_read_header) F(opj_decode)     \
    F(opj_end_decompress) F(opj_image_destroy)

struct Openjpeg_library {
    WHITEMATTE_OPENJPEG_FUNCTIONS(WHITEMATTE_FUNCTION_POINTER)
};

// OpenJPEG; throws Conversion_failure naming `name` where it cannot be
// loaded.
const Openjpeg_library& Openjpeg(const std::string& name);
