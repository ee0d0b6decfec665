// The way a HEIF file's images are made from one another, read before
// libheif decodes, so that what libheif would follow without bound is
// refused first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// What the decoding of a file's primary image would take.
struct Heif_plan {
    // What is wrong, in a user's words, as "its grid's tiles do not cover
    // its picture"; empty if nothing is. `unsupported` where the file is
    // valid but asks for more than the program decodes.
    std::string fault;
    bool unsupported = false;
    // Where the file holds the property associations that would rotate,
    // mirror or crop an image that the picture is made from (its tiles, its
    // alpha): libheif applies those even where it is told to apply none, so
    // it reads these bytes as 0, no property. In the order of the file.
    struct Hidden {
        std::int64_t at;
        int bytes;
    };
    std::vector<Hidden> hidden;
    // The primary image's size, from its header; 0 x 0 if it has none.
    std::uint32_t width = 0, height = 0;
};

// The largest picture, on either side, that a coded image of a file whose
// primary image is `width` x `height` may decode to: encoders pad a frame
// to their block size (64 for HEVC, 128 for AV1), and no more than that is
// taken. libheif's own limit, 32768, is the ceiling.
std::uint32_t Heif_side_limit(std::uint32_t width, std::uint32_t height);

// Reads the file's meta box as libheif 1.15 reads it and follows what the
// decoding of the primary image would follow: the images it is made from
// (dimg references: grids, overlays, identities) and its alpha and other
// auxiliary images (auxl). It refuses a loop among them, a chain of them
// deeper than libheif's recursion can take, more of them than libheif's
// item lists can be searched for in time, a grid whose tiles do not cover
// it, and a coded image larger than the primary image allows
// (Heif_side_limit) or with more than eight pictures. Reads `file`, of
// `size` bytes, and leaves its position as it found it; a file it cannot
// make sense of gets no fault here, and libheif says what is wrong with it.
Heif_plan Plan_heif_decoding(std::FILE* file, std::int64_t size);

// True if the file's images are made from one another in a loop: its iref
// boxes, read as libheif reads them, hold a cycle of derived images (grids,
// overlays, identities: "dimg") and alpha or other auxiliary images
// ("auxl"), which libheif 1.15 as released follows without end. Leaves the
// file's position as it found it; false if it cannot read.
bool Has_derived_image_cycle(std::FILE* file, std::int64_t size);
