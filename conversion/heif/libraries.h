// The functions of libheif and of its two decoders, libde265 (HEVC) and
// dav1d (AV1), that the HEIF decoder and its plugins call (see
// conversion/library_functions.h).
#pragma once

#include <dav1d/dav1d.h>
#include <libde265/de265.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

#include <string>

#include "conversion/library_functions.h"

// The list is written once and expanded with a different X for each use: the members of the
// struct, the loading by name, and the initialisers of a linked build. Nothing but spaces stands
// between the entries, so X must bring its own semicolon or comma. A libheif function that is to
// be called through the table, as in libheif.heif_context_alloc(), needs its entry here first.
#define WHITEMATTE_LIBHEIF_FUNCTIONS(X)                                                                            \
    X(heif_context_alloc) X(heif_context_free) X(heif_context_get_primary_image_handle)                           \
    X(heif_context_read_from_reader) X(heif_context_set_max_decoding_threads)                                     \
    X(heif_context_set_maximum_image_size_limit) X(heif_decode_image) X(heif_decoding_options_alloc)              \
    X(heif_decoding_options_free) X(heif_image_add_decoding_warning) X(heif_image_add_plane) X(heif_image_create) \
    X(heif_image_get_bits_per_pixel_range) X(heif_image_get_height) X(heif_image_get_plane)                      \
    X(heif_image_get_width) X(heif_image_handle_get_ispe_height) X(heif_image_handle_get_ispe_width)              \
    X(heif_image_handle_get_luma_bits_per_pixel) X(heif_image_handle_has_alpha_channel)                          \
    X(heif_image_handle_release) X(heif_image_is_premultiplied_alpha) X(heif_image_release)                       \
    X(heif_image_set_nclx_color_profile) X(heif_nclx_color_profile_alloc) X(heif_nclx_color_profile_free)        \
    X(heif_nclx_color_profile_set_color_primaries) X(heif_nclx_color_profile_set_matrix_coefficients)            \
    X(heif_nclx_color_profile_set_transfer_characteristics) X(heif_register_decoder_plugin)

// Called from the HEVC plugin's callbacks, which libheif runs, so the table must be filled before
// that plugin is registered.
#define WHITEMATTE_LIBDE265_FUNCTIONS(X)                                                                           \
    X(de265_decode) X(de265_flush_data) X(de265_free) X(de265_free_decoder) X(de265_get_bits_per_pixel)           \
    X(de265_get_chroma_format) X(de265_get_image_colour_primaries) X(de265_get_image_full_range_flag)            \
    X(de265_get_image_height) X(de265_get_image_matrix_coefficients) X(de265_get_image_plane)                    \
    X(de265_get_image_transfer_characteristics) X(de265_get_image_width) X(de265_get_next_picture) X(de265_init) \
    X(de265_new_decoder) X(de265_push_NAL) X(de265_release_next_picture)

// The two unref functions are needed because the AV1 plugin itself gives back unsent data and the
// decoded frame.
#define WHITEMATTE_DAV1D_FUNCTIONS(X)                                                                              \
    X(dav1d_close) X(dav1d_data_create) X(dav1d_data_unref) X(dav1d_default_settings) X(dav1d_get_picture)        \
    X(dav1d_open) X(dav1d_picture_unref) X(dav1d_send_data)

// The members follow the order of the list, and the linked build initialises them by position from
// that same list. A member added by hand before them would shift every initialiser by one.
struct Libheif {
    WHITEMATTE_LIBHEIF_FUNCTIONS(WHITEMATTE_FUNCTION_POINTER)
};
struct Libde265 {
    WHITEMATTE_LIBDE265_FUNCTIONS(WHITEMATTE_FUNCTION_POINTER)
};
struct Dav1d {
    WHITEMATTE_DAV1D_FUNCTIONS(WHITEMATTE_FUNCTION_POINTER)
};
// Where libraries are loaded on demand, these hold nothing callable until Load_heif_libraries has
// returned. Decode_heif therefore calls it before Register_heif_decoders, which already goes
// through libheif.
extern Libheif libheif;
extern Libde265 libde265;
extern Dav1d dav1d;

// Makes the three tables usable, loading the libraries that are not yet
// loaded. Throws Conversion_failure naming the file `name` of the format
// `format` ("HEIC", "AVIF") if one cannot be.
void Load_heif_libraries(const std::string& name, const std::string& format);
