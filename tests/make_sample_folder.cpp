// Writes a small folder of example PNGs: a logo with soft transparency, a
// flat screenshot, a palette image with a transparent colour, a 16-bit
// gradient, a grey interlaced image, and a JPEG that carries a .png name.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>

#include "tests/support/files.h"
#include "tests/support/jpeg_reader.h"
#include "tests/support/png_writer.h"

namespace {

Png_fixture Logo() {
    Png_fixture fixture;
    fixture.width = fixture.height = 96;
    for (std::uint32_t y = 0; y < 96; ++y)
        for (std::uint32_t x = 0; x < 96; ++x) {
            // Pixels run from 0 to 95, so 47.5 is the exact middle and the disc is symmetric.
            const double distance = std::hypot(x - 47.5, y - 47.5);
            // Alpha is full up to distance 39, none from 40, and a linear ramp between: 39.5 gives
            // 127.5, which rounds to 128.
            const double alpha = std::clamp(40.0 - distance, 0.0, 1.0) * 255;
            fixture.samples.insert(fixture.samples.end(),
                                {static_cast<std::uint16_t>(x * 2), 90, static_cast<std::uint16_t>(200 - y),
                                 static_cast<std::uint16_t>(std::lround(alpha))});
        }
    return fixture;
}

Png_fixture Screenshot() {
    Png_fixture fixture;
    fixture.colour_type = 2;
    fixture.width = 320;
    fixture.height = 200;
    for (std::uint32_t y = 0; y < 200; ++y)
        for (std::uint32_t x = 0; x < 320; ++x) {
            const bool title_bar = y < 24;
            // Text rows are the first 9 of each 16, starting at y = 48. Blocks 6 pixels wide stand
            // for words, and every seventh is blank: at y = 48, y / 16 is 3, so x from 24 to 29
            // stays background. The gap moves one block left on each line.
            const bool text = y > 40 && y % 16 < 9 && x > 20 && x < 300 && (x / 6 + y / 16) % 7 != 0;
            const std::uint16_t v = title_bar ? 60 : text ? 30 : 245;
            fixture.samples.insert(fixture.samples.end(), {v, v, static_cast<std::uint16_t>(title_bar ? 160 : v)});
        }
    return fixture;
}

Png_fixture Palette() {
    Png_fixture fixture;
    fixture.colour_type = 3;
    fixture.bit_depth = 4;
    // At 4 bits a pixel, 61 pixels take 30.5 bytes, so each row ends in a half-used byte.
    fixture.width = 61;
    fixture.height = 47;
    for (int i = 0; i < 16; ++i)
        fixture.palette.insert(fixture.palette.end(), {static_cast<std::uint8_t>(i * 16), 128, static_cast<std::uint8_t>(255 - i * 16)});
    // Shorter than the palette on purpose: in PNG, entries without an alpha value are opaque, so 4
    // to 15 are.
    fixture.palette_alpha = {0, 64, 128, 192};
    for (std::uint32_t y = 0; y < 47; ++y)
        for (std::uint32_t x = 0; x < 61; ++x) fixture.samples.push_back(static_cast<std::uint16_t>((x / 4 + y / 4) % 16));
    return fixture;
}

Png_fixture Deep_gradient() {
    Png_fixture fixture;
    fixture.bit_depth = 16;
    fixture.width = 256;
    fixture.height = 64;
    // Multiplying by 257 maps 0 to 255 exactly onto 0 to 65535. Alpha falls from 65535 to 14535,
    // and y * 1024 peaks at 64512, so nothing overflows 16 bits.
    for (std::uint32_t y = 0; y < 64; ++y)
        for (std::uint32_t x = 0; x < 256; ++x)
            fixture.samples.insert(fixture.samples.end(), {static_cast<std::uint16_t>(x * 257), static_cast<std::uint16_t>(y * 1024),
                                                     32768, static_cast<std::uint16_t>(65535 - x * 200)});
    return fixture;
}

Png_fixture Grey_interlaced() {
    Png_fixture fixture;
    fixture.colour_type = 0;
    fixture.interlaced = true;
    // Neither side is a multiple of 8, so Adam7 passes end in partial blocks; the first pass is 13
    // x 10.
    fixture.width = 101;
    fixture.height = 77;
    for (std::uint32_t y = 0; y < 77; ++y)
        for (std::uint32_t x = 0; x < 101; ++x) fixture.samples.push_back(static_cast<std::uint16_t>((x * y) % 256));
    return fixture;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_sample_folder FOLDER\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    Write_bytes(folder / "logo.png", Write_png(Logo()));
    Write_bytes(folder / "Screenshot.PNG", Write_png(Screenshot()));
    Write_bytes(folder / "palette.png", Write_png(Palette()));
    Write_bytes(folder / "gradient-16bit.png", Write_png(Deep_gradient()));
    Write_bytes(folder / "grey interlaced.png", Write_png(Grey_interlaced()));
    std::vector<std::uint8_t> photo(64 * 48 * 3);
    // As 251 is prime, the bytes take each value from 0 to 250 once before repeating.
    for (size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<std::uint8_t>(i * 7 % 251);
    Write_bytes(folder / "actually-a-jpeg.png", Encode_test_jpeg(64, 48, 3, photo));
    // Neither the name nor the content is a PNG's.
    Write_bytes(folder / "notes.txt", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e', '\n'});
    return 0;
}
