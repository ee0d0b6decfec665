// What a JPEG 2000 file's headers say about the decoding it asks for, read
// before OpenJPEG starts: its tiles, the smallest code-blocks and precincts
// that any of them uses, and a palette's width, so that its memory is known
// and tiles that the file does not hold are found.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct Jpeg2000_plan {
    std::string fault;  // what is damaged, for the user; empty if nothing
    bool ends_early = false;
    bool read = false;  // whether the codestream's size marker was found
    std::uint32_t width = 0, height = 0, components = 0;
    std::uint32_t tiles = 0;
    std::uint64_t tile_samples = 0;  // of one tile, all its components
    std::uint32_t missing_tiles = 0;
    // What OpenJPEG's structures for the code-blocks and precincts take, a
    // sample, with the coding style of any tile that takes the most; and the
    // most resolutions of any.
    double structure_bytes = 0;
    unsigned resolutions = 1;
    std::uint32_t palette_channels = 0;  // of a JP2 file's palette, if it has one
};

// Reads the headers of the JP2 file (or, with `codestream`, the bare
// codestream) in `file` of `size` bytes. Where the file ends before a box,
// marker or tile-part that a header announces, the plan says so
// (`ends_early`) and lists what it found until then.
Jpeg2000_plan Plan_jpeg2000(std::FILE* file, std::uint64_t size, bool codestream);
