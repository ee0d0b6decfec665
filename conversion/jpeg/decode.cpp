#include "conversion/jpeg/decode.h"

#include <climits>
#include <cstdio>
#include <new>

#include "conversion/flatten.h"
#include "conversion/image_limits.h"
#include "conversion/jpeg/scan_budget.h"
#include "conversion/jpeg_errors.h"

namespace {

// libjpeg's progress monitor, with what it needs to count the scans.
struct Scan_budget {
    jpeg_progress_mgr manager{};  // first, so libjpeg's pointer is ours too
    int scans_counted = 0;
    std::uint64_t block_visits = 0;
};

struct Jpeg_reading {
    jpeg_decompress_struct cinfo{};
    Jpeg_errors errors;
    Scan_budget budget;

    ~Jpeg_reading() { jpeg_destroy_decompress(&cinfo); }
};

// Called before each step of decoding; counts each scan once its header
// has been read, before its data are decoded.
void On_progress(j_common_ptr common) {
    const auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
    auto* budget = reinterpret_cast<Scan_budget*>(cinfo->progress);
    if (cinfo->input_scan_number == budget->scans_counted) return;
    budget->scans_counted = cinfo->input_scan_number;
    const auto blocks = [](const jpeg_component_info& component) {
        return std::uint64_t{component.width_in_blocks} * component.height_in_blocks;
    };
    std::uint64_t image_blocks = 0;
    for (int c = 0; c < cinfo->num_components; ++c) image_blocks += blocks(cinfo->comp_info[c]);
    const std::uint64_t weight = Scan_passes(cinfo->Ss, cinfo->Se, cinfo->Ah);
    for (int c = 0; c < cinfo->comps_in_scan; ++c) budget->block_visits += weight * blocks(*cinfo->cur_comp_info[c]);
    if (budget->block_visits <= max_scan_passes * image_blocks) return;
    auto* errors = reinterpret_cast<Jpeg_errors*>(common->err);
    std::snprintf(errors->message, sizeof errors->message,
                  "more scans than any encoder writes: %d scans, more work than decoding the image %d times",
                  cinfo->input_scan_number, static_cast<int>(max_scan_passes));
    std::longjmp(errors->jump, 1);
}

// The bytes libjpeg keeps for the whole image while it decodes. A file of
// several scans (progressive, or components in scans of their own) holds
// every DCT coefficient until its last scan: a block of 64 two-byte values
// for each 8 x 8 samples of each component, in whole MCUs.
std::uint64_t Coefficient_buffer_bytes(const jpeg_decompress_struct& cinfo) {
    if (!cinfo.progressive_mode && cinfo.comps_in_scan == cinfo.num_components) return 0;
    const auto round_up = [](std::uint64_t n, std::uint64_t multiple) {
        return (n + multiple - 1) / multiple * multiple;
    };
    std::uint64_t bytes = 0;
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& component = cinfo.comp_info[c];
        bytes += round_up(component.width_in_blocks, component.h_samp_factor) *
                 round_up(component.height_in_blocks, component.v_samp_factor) * sizeof(JBLOCK);
    }
    return bytes;
}

// The functions that call setjmp hold no object that needs destruction, so
// libjpeg's longjmp out of an error skips nothing. Each returns false if
// libjpeg reported an error.

bool Read_header(Jpeg_reading& reading, std::FILE* file) {
    if (setjmp(reading.errors.jump)) return false;
    jpeg_create_decompress(&reading.cinfo);
    jpeg_stdio_src(&reading.cinfo, file);
    jpeg_read_header(&reading.cinfo, TRUE);
    return true;
}

// CMYK as Adobe's software writes it, each value inverted (0 is full ink),
// turned into RGB by the naive rule without a colour profile: R = C × K / 255
// rounded, G = M × K / 255, B = Y × K / 255. Files without Adobe's marker are
// taken to be inverted too, as other readers take them. The fourth byte of
// each pixel is left for the encoder to skip.
void Inverted_cmyk_to_rgb(std::uint8_t* pixels, size_t count) {
    for (size_t i = 0; i < count; ++i, pixels += 4) {
        const unsigned k = pixels[3];
        for (int c = 0; c < 3; ++c) pixels[c] = static_cast<std::uint8_t>((pixels[c] * k + 127) / 255);
    }
}

bool Is_cmyk(const jpeg_decompress_struct& cinfo) {
    return cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
}

// Decodes into `bg`'s rows, each CMYK row turned into RGB as it arrives.
bool Read_pixels(Jpeg_reading& reading, const Canvas& bg) {
    if (setjmp(reading.errors.jump)) return false;
    j_decompress_ptr cinfo = &reading.cinfo;
    // libjpeg turns YCCK into CMYK.
    const bool cmyk = Is_cmyk(*cinfo);
    cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    cinfo->dct_method = JDCT_ISLOW;
    jpeg_start_decompress(cinfo);
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW row = bg.Row(cinfo->output_scanline);
        jpeg_read_scanlines(cinfo, &row, 1);
        if (cmyk) Inverted_cmyk_to_rgb(row, cinfo->output_width);
    }
    jpeg_finish_decompress(cinfo);
    return true;
}

[[noreturn]] void Fail(const Jpeg_reading& reading, const std::string& name) {
    // Without backing store, libjpeg reports memory beyond its cap so.
    if (reading.errors.code == JERR_OUT_OF_MEMORY || reading.errors.code == JERR_NO_BACKING_STORE)
        throw std::bad_alloc();
    throw Conversion_failure(name + ": damaged or unsupported JPEG image (" +
                             reading.errors.message + ")");
}

}  // namespace

Canvas Decode_jpeg(std::FILE* file, const std::string& name) {
    if (std::fseek(file, 0, SEEK_SET) != 0)
        throw Conversion_failure(name + ": cannot read the file again from its start");
    Jpeg_reading reading;
    reading.cinfo.err = Install_jpeg_errors(reading.errors);
    if (!Read_header(reading, file)) Fail(reading, name);

    const std::uint32_t width = reading.cinfo.image_width;
    const std::uint32_t height = reading.cinfo.image_height;
    const int pixel_bytes = Is_cmyk(reading.cinfo) ? 4 : 3;
    Check_image_size(name, width, height, Coefficient_buffer_bytes(reading.cinfo), pixel_bytes);
    // libjpeg's own cap, a long, is the same bound where a long can hold it
    // (not on Windows, whose long has 32 bits); 0 lifts it, the check above
    // having counted what libjpeg keeps.
    const std::uint64_t limit = Raster_memory_limit();
    reading.cinfo.mem->max_memory_to_use = limit <= LONG_MAX ? static_cast<long>(limit) : 0;
    reading.budget.manager.progress_monitor = On_progress;
    reading.cinfo.progress = &reading.budget.manager;

    Canvas bg =
        Packed_canvas(width, height, Allocate_pixels(size_t{width} * height * static_cast<unsigned>(pixel_bytes)),
                      pixel_bytes);
    if (!Read_pixels(reading, bg)) Fail(reading, name);
    return bg;
}
