/*
 * Compresses a canvas to a JPEG file through libjpeg, whose errors come back by longjmp.
 * Encode_jpeg installs the error handler before Compress makes its first libjpeg call, since even
 * creating the compressor can fail. After an error Compress returns false, and Encode_jpeg turns
 * the saved code into an exception once the jump is over.
 */
#include "conversion/jpeg_encode.h"

#include <algorithm>
#include <new>

#include "conversion/flatten.h"
#include "conversion/jpeg_errors.h"
#include "platform/platform.h"

namespace {

struct Jpeg_writing {
    jpeg_compress_struct cinfo{};
    Jpeg_errors errors;

    // `cinfo` starts zeroed, so destroying it does no harm even where jpeg_create_compress failed
    // before it had a memory manager.
    ~Jpeg_writing() { jpeg_destroy_compress(&cinfo); }
};

// Holds no object that needs destruction, so libjpeg's longjmp out of an
// error skips nothing. Returns false if libjpeg reported an error.
bool Compress(Jpeg_writing& writing, const Canvas& bg, std::FILE* file) {
    if (setjmp(writing.errors.jump)) return false;
    j_compress_ptr cinfo = &writing.cinfo;
    jpeg_create_compress(cinfo);
    jpeg_stdio_dest(cinfo, file);
    cinfo->image_width = bg.width;
    cinfo->image_height = bg.height;
    // libjpeg-turbo reads RGBX as fast as RGB, to the same JPEG.
    cinfo->input_components = bg.pixel_bytes;
    cinfo->in_color_space = bg.pixel_bytes == 4 ? JCS_EXT_RGBX : JCS_RGB;
    // Needs in_color_space set, from which it picks the JPEG's own colour space, and would
    // overwrite the settings below if it came later.
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, 75, TRUE);
    cinfo->dct_method = JDCT_ISLOW;
    cinfo->optimize_coding = FALSE;
    cinfo->restart_interval = 0;
    cinfo->restart_in_rows = 0;
    // Luma at 2x2 against chroma at 1x1 is 4:2:0: 16x16 pixels keep 8x8 samples of each chroma
    // component.
    cinfo->comp_info[0].h_samp_factor = 2;
    cinfo->comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c) {
        cinfo->comp_info[c].h_samp_factor = 1;
        cinfo->comp_info[c].v_samp_factor = 1;
    }
    cinfo->write_JFIF_header = TRUE;
    cinfo->density_unit = 0;
    cinfo->X_density = 1;
    cinfo->Y_density = 1;
    cinfo->write_Adobe_marker = FALSE;
    jpeg_start_compress(cinfo, TRUE);

    // Rows go to the encoder straight from the canvas, a few at a time.
    JSAMPROW rows[16];
    while (cinfo->next_scanline < cinfo->image_height) {
        const JDIMENSION first = cinfo->next_scanline;
        // The last batch may be shorter: 40 rows go as 16, 16 and 8.
        const JDIMENSION count = std::min<JDIMENSION>(16, cinfo->image_height - first);
        for (JDIMENSION i = 0; i < count; ++i) rows[i] = bg.Row(first + i);
        jpeg_write_scanlines(cinfo, rows, count);
    }
    jpeg_finish_compress(cinfo);
    return true;
}

}  // namespace

void Encode_jpeg(const Canvas& bg, std::FILE* file, const std::string& name) {
    Jpeg_writing writing;
    writing.cinfo.err = Install_jpeg_errors(writing.errors);
    if (Compress(writing, bg, file)) return;
    switch (writing.errors.code) {
        case JERR_OUT_OF_MEMORY:
            throw std::bad_alloc();
        case JERR_FILE_WRITE:
            throw Conversion_failure(name + ": cannot write: " +
                                     platform::Error_text(writing.errors.saved_errno));
        default:
            throw Conversion_failure(name + ": the JPEG encoder failed (" +
                                     writing.errors.message + ")");
    }
}
