/*
 * Splits JPEG bytes into marker segments, decodes them to RGB, and encodes samples as sequential
 * or progressive JPEGs in memory. Decoding and encoding share one pattern: the public function
 * owns the libjpeg struct, the error state and the output, while an inner function calls setjmp
 * and does the work. When libjpeg reports an error, On_error jumps back there, the inner function
 * returns false, and the public one destroys the struct before it throws.
 */
#include "tests/support/jpeg_reader.h"

#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <csetjmp>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/files.h"

std::vector<Jpeg_segment> Jpeg_segments(const std::vector<std::uint8_t>& file) {
    std::vector<Jpeg_segment> segments;
    size_t at = 2;
    if (file.size() < 4 || file[0] != 0xff || file[1] != 0xd8) throw std::runtime_error("no SOI");
    while (at + 4 <= file.size() && file[at] == 0xff) {
        Jpeg_segment segment;
        segment.marker = file[at + 1];
        // The length is big-endian and counts its own two bytes but not the marker. Bytes 00 10
        // give 16, so the data are the 14 bytes from at + 4, and the next marker is at at + 18.
        const size_t length = size_t{file[at + 2]} << 8 | file[at + 3];
        if (length < 2 || at + 2 + length > file.size()) throw std::runtime_error("bad segment");
        segment.data.assign(file.begin() + static_cast<long>(at + 4),
                            file.begin() + static_cast<long>(at + 2 + length));
        segments.push_back(segment);
        at += 2 + length;
        // Entropy-coded data follow SOS without a length, so the walk cannot step over them.
        if (segment.marker == 0xda) break;
    }
    if (file.size() >= 2 && file[file.size() - 2] == 0xff && file.back() == 0xd9)
        segments.push_back({0xd9, {}});
    return segments;
}

namespace {

// manager has to stay the first member: On_error gets a pointer to it from libjpeg and casts that
// to the whole struct.
struct Errors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg does not expect error_exit to return, and its default one ends the process.
[[noreturn]] void On_error(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<Errors*>(cinfo->err)->jump, 1);
}

void On_message(j_common_ptr cinfo, int level) {
    // A negative level warns of corrupt data, after which libjpeg would carry on with filled-in
    // output. Treating it as an error makes a truncated file fail.
    if (level < 0) On_error(cinfo);
}

bool Decode(jpeg_decompress_struct& cinfo, Errors& errors, const std::vector<std::uint8_t>& file,
            Decoded_jpeg& out) {
    // The jump skips the rest of this function, so whatever needs cleaning up belongs to the
    // caller.
    if (setjmp(errors.jump)) return false;
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&cinfo, TRUE);
    // jpeg_read_header sets a default output colour space, so the override must follow it and
    // precede jpeg_start_decompress. Grey files also come out with three bytes per pixel, though
    // components is then 1.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    out.width = static_cast<int>(cinfo.output_width);
    out.height = static_cast<int>(cinfo.output_height);
    out.components = cinfo.num_components;
    out.rgb.resize(size_t{cinfo.output_width} * cinfo.output_height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.rgb.data() + size_t{cinfo.output_scanline} * cinfo.output_width * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    return true;
}

}  // namespace

Decoded_jpeg Decode_jpeg_file(const std::vector<std::uint8_t>& file) {
    jpeg_decompress_struct cinfo{};
    Errors errors{};
    // err must be set before the struct is created, since creation can already report an error
    // through it.
    cinfo.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = On_error;
    errors.manager.emit_message = On_message;
    Decoded_jpeg out;
    const bool ok = Decode(cinfo, errors, file, out);
    jpeg_destroy_decompress(&cinfo);
    if (!ok) throw std::runtime_error("not a valid JPEG");
    return out;
}

// Throws, rather than returning false, when a regular file does not decode. A grey JPEG of the
// right size gives false.
bool Is_jpeg_of_size(const std::filesystem::path& path, int width, int height) {
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) return false;
    const Decoded_jpeg jpeg = Decode_jpeg_file(Read_bytes(path));
    return jpeg.width == width && jpeg.height == height && jpeg.components == 3;
}

namespace {

bool Encode(jpeg_compress_struct& cinfo, Errors& errors, int width, int height, int components,
            const std::vector<std::uint8_t>& samples, bool ycck, unsigned char** buffer, unsigned long* size) {
    if (setjmp(errors.jump)) return false;
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, buffer, size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
    // The defaults depend on in_color_space, so that is set first; the YCCK choice comes after, or
    // the defaults would replace it.
    jpeg_set_defaults(&cinfo);
    if (ycck) jpeg_set_colorspace(&cinfo, JCS_YCCK);
    jpeg_set_quality(&cinfo, 95, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        auto row = const_cast<JSAMPROW>(samples.data() + size_t{cinfo.next_scanline} * width * components);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    return true;
}

}  // namespace

std::vector<std::uint8_t> Encode_test_jpeg(int width, int height, int components,
                                           const std::vector<std::uint8_t>& samples, bool ycck) {
    jpeg_compress_struct cinfo{};
    Errors errors{};
    cinfo.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = On_error;
    // Given a null buffer and size 0, jpeg_mem_dest allocates with malloc, hence the free below
    // once the bytes are copied.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const bool ok = Encode(cinfo, errors, width, height, components, samples, ycck, &buffer, &size);
    jpeg_destroy_compress(&cinfo);
    std::vector<std::uint8_t> out(buffer, buffer + (ok ? size : 0));
    std::free(buffer);
    if (!ok) throw std::runtime_error("could not encode a test JPEG");
    return out;
}

namespace {

bool Encode_progressive(jpeg_compress_struct& cinfo, Errors& errors, int width, int height,
                        const std::function<void(int, std::uint8_t*)>& row, std::uint8_t* samples,
                        unsigned char** buffer, unsigned long* size) {
    if (setjmp(errors.jump)) return false;
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, buffer, size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    // The defaults give the first component 2 x 2 sampling and the chroma components 1 x 1; making
    // all equal keeps chroma at full resolution.
    cinfo.comp_info[0].h_samp_factor = 1;
    cinfo.comp_info[0].v_samp_factor = 1;
    jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // Called once per row, top to bottom, with the same buffer, so the callback must set all
        // width * 3 bytes or the previous row shows through.
        row(static_cast<int>(cinfo.next_scanline), samples);
        JSAMPROW pointer = samples;
        jpeg_write_scanlines(&cinfo, &pointer, 1);
    }
    jpeg_finish_compress(&cinfo);
    return true;
}

}  // namespace

std::vector<std::uint8_t> Encode_progressive_jpeg(
    int width, int height, const std::function<void(int y, std::uint8_t* rgb)>& row) {
    jpeg_compress_struct cinfo{};
    Errors errors{};
    cinfo.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = On_error;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    std::vector<std::uint8_t> samples(size_t(width) * 3);
    const bool ok =
        Encode_progressive(cinfo, errors, width, height, row, samples.data(), &buffer, &size);
    jpeg_destroy_compress(&cinfo);
    std::vector<std::uint8_t> out(buffer, buffer + (ok ? size : 0));
    std::free(buffer);
    if (!ok) throw std::runtime_error("could not encode a test JPEG");
    return out;
}
