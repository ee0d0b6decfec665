// giflib's decoding of a GIF's first image, drawn by the program's rules, as
// the independent decoding that the program's LZW decoder is checked
// against: by gif_differential_test and by the fuzz target.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "conversion/raster.h"

// How the program's decoding of a GIF compares with giflib's.
enum class Gif_agreement {
    same_canvas,  // both decode it, to the same pixels
    both_refuse,
    // The program decodes it, giflib refuses data past the last pixel on
    // the screen, which the program does not decode; the pixels on the
    // screen are the same.
    damage_past_the_screen,
    // The program refuses a code that is neither in the table nor its next
    // entry; giflib makes pixels of it.
    code_beyond_the_table,
    // Not compared: a code size giflib refuses (beyond 8) or that the
    // program refuses (0), a canvas the program refuses for its size, or a
    // screen or image too large for giflib's pixel-by-pixel decoding here.
    not_compared,
    differ,
};

struct Gif_comparison {
    Gif_agreement agreement = Gif_agreement::differ;
    std::string difference;  // what differs, for `differ`
};

// Compares the program's outcome for the GIF in `bytes`, `program` or (when
// that is null) the refusal `program_refusal`, with giflib's.
Gif_comparison Compare_with_giflib(const std::vector<std::uint8_t>& bytes, const Canvas* program,
                                   const std::string& program_refusal);

// Decode_image(input, "input"); where `bytes`, the file `input` reads, is a
// GIF, giflib decodes it too and any disagreement aborts.
Canvas Decode_image_checking_gif(std::FILE* input, const std::vector<std::uint8_t>& bytes);
