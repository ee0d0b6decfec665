// The samples that tests/make_format_samples.py writes, and the pixels that
// the independent decoder made of each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "conversion/raster.h"

std::filesystem::path Samples_folder();

// The bytes of the sample `stem`.png.
std::vector<std::uint8_t> Sample(const std::string& stem);

struct Pixels_of {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// A .rgba file: width and height, then straight 8-bit RGBA rows.
Pixels_of Read_rgba(const std::filesystem::path& path);

// The canvas holds exactly the expected RGBA pixels over white, or each
// sample within `tolerance` of it.
void Expect_same_pixels(const Canvas& got, const Pixels_of& expected, int tolerance = 0);
