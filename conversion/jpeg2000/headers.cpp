#include "conversion/jpeg2000/headers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "conversion/bytes.h"
#include "platform/platform.h"

namespace {

constexpr std::uint32_t EOC = 0xffd9, SOT = 0xff90, SOD = 0xff93, COD = 0xff52, COC = 0xff53, SIZ = 0xff51, SOC = 0xff4f;

// Reads `count` bytes at `at`; false where the file ends first (or the
// read fails, which OpenJPEG then meets and reports).
bool Read_at(std::FILE* file, std::uint64_t at, std::uint8_t* data, std::size_t count) {
    return platform::Seek(file, static_cast<std::int64_t>(at)) && std::fread(data, 1, count, file) == count;
}

// The code-blocks and precincts of one COD or COC marker's coding style,
// from its number of decomposition levels on. A precinct is 2^PPx x 2^PPy
// samples of its resolution (2^15 each way where the marker gives none),
// and a code-block at most half a precinct's side beyond the lowest
// resolution. Each resolution holds its share of the samples: the lowest
// 1 / 4^levels, each one above three times that of the one below it. About
// 448 bytes a code-block and 512 a precinct, as measured.
void Take_coding_style(Jpeg2000_plan& plan, const std::vector<std::uint8_t>& style, std::size_t at, bool precincts) {
    if (at + 5 > style.size()) return;
    const unsigned levels = std::min(style[at], std::uint8_t{32}), code_block_x = style[at + 1] + 2u,
                   code_block_y = style[at + 2] + 2u;
    double bytes = 0;
    for (unsigned resolution = 0; resolution <= levels; ++resolution) {
        unsigned precinct_x = 15, precinct_y = 15;
        if (precincts) {
            if (at + 5 + resolution >= style.size()) return;
            precinct_x = style[at + 5 + resolution] & 15u;
            precinct_y = style[at + 5 + resolution] >> 4;
        }
        const unsigned half = resolution == 0 ? 0 : 1;
        const unsigned block_x = std::min(code_block_x, precinct_x > half ? precinct_x - half : 0);
        const unsigned block_y = std::min(code_block_y, precinct_y > half ? precinct_y - half : 0);
        const double share = std::ldexp(1.0, -2 * static_cast<int>(levels - resolution));
        const double coefficients = resolution == 0 ? share : share * 3 / 4;
        bytes += coefficients * std::ldexp(448.0, -static_cast<int>(block_x + block_y)) +
                 share * std::ldexp(512.0, -static_cast<int>(precinct_x + precinct_y));
    }
    plan.structure_bytes = std::max(plan.structure_bytes, bytes);
    plan.resolutions = std::max(plan.resolutions, levels + 1);
}

// The markers from `at` to the first of `last`: the coding styles they set.
// Returns where `last` starts, or 0 where the markers stop before it: where
// the codestream ends first, the plan says so.
std::uint64_t Read_markers(std::FILE* file, std::uint64_t at, std::uint64_t end, std::uint32_t last,
                           std::uint32_t components, Jpeg2000_plan& plan) {
    for (;;) {
        std::uint8_t marker[4];
        if (at + 4 > end || !Read_at(file, at, marker, 4)) {
            plan.ends_early = true;
            return 0;
        }
        const std::uint32_t code = Big_endian_16(marker);
        if (code == last) return at;
        if ((code >> 8) != 0xff) return 0;
        const std::uint32_t length = Big_endian_16(marker + 2);
        if (length < 2) return 0;
        if (at + 2 + length > end) {
            plan.ends_early = true;
            return 0;
        }
        if (code == COD || code == COC) {
            std::vector<std::uint8_t> body(length - 2);
            if (!Read_at(file, at + 4, body.data(), body.size())) return 0;
            if (code == COD && !body.empty()) Take_coding_style(plan, body, 5, (body[0] & 1) != 0);
            const std::size_t index = components < 257 ? 1 : 2;
            if (code == COC && body.size() > index) Take_coding_style(plan, body, index + 1, (body[index] & 1) != 0);
        }
        at += 2 + length;
    }
}

// The codestream from `at` to `end`: its main header, then each tile-part's
// header, by the lengths of the tile-parts.
void Plan_codestream(std::FILE* file, std::uint64_t at, std::uint64_t end, Jpeg2000_plan& plan) {
    std::uint8_t siz[42];
    if (!Read_at(file, at, siz, sizeof siz) || Big_endian_16(siz) != SOC || Big_endian_16(siz + 2) != SIZ) {
        plan.ends_early = at + sizeof siz > end;
        return;
    }
    const std::uint32_t width = Big_endian_32(siz + 8), height = Big_endian_32(siz + 12);
    const std::uint32_t image_x = Big_endian_32(siz + 16), image_y = Big_endian_32(siz + 20);
    const std::uint32_t tile_width = Big_endian_32(siz + 24), tile_height = Big_endian_32(siz + 28);
    const std::uint32_t tile_x = Big_endian_32(siz + 32), tile_y = Big_endian_32(siz + 36);
    const std::uint32_t components = Big_endian_16(siz + 40);
    // OpenJPEG refuses the rest in its own words.
    if (tile_width == 0 || tile_height == 0 || tile_x >= width || tile_y >= height || image_x >= width ||
        image_y >= height || components == 0)
        return;
    plan.read = true;
    plan.width = width - image_x;
    plan.height = height - image_y;
    plan.components = components;
    const std::uint64_t across = (std::uint64_t{width} - tile_x + tile_width - 1) / tile_width;
    const std::uint64_t down = (std::uint64_t{height} - tile_y + tile_height - 1) / tile_height;
    // A tile-part names its tile in 16 bits.
    if (across * down > 65535) {
        plan.fault = "it claims " + std::to_string(across * down) + " tiles, more than a JPEG 2000 file can hold";
        return;
    }
    plan.tiles = static_cast<std::uint32_t>(across * down);
    plan.tile_samples = std::uint64_t{tile_width} * tile_height * components;

    // Where the markers are not what they should be, OpenJPEG says so.
    std::uint64_t part = Read_markers(file, at + 4 + Big_endian_16(siz + 4), end, SOT, components, plan);
    std::vector<bool> seen(plan.tiles);
    while (part != 0) {
        std::uint8_t sot[12];
        if (part + 2 <= end && Read_at(file, part, sot, 2) && Big_endian_16(sot) == EOC) break;
        if (part + 12 > end || !Read_at(file, part, sot, sizeof sot)) {
            plan.ends_early = true;
            break;
        }
        if (Big_endian_16(sot) != SOT) {
            plan.fault = "its tile-parts are not where their lengths say";
            return;
        }
        const std::uint32_t tile = Big_endian_16(sot + 4), length = Big_endian_32(sot + 6);
        if (tile < plan.tiles) seen[tile] = true;
        if (Read_markers(file, part + 12, end, SOD, components, plan) == 0) return;
        // A length of 0 takes the tile-part to the codestream's end.
        if (length == 0) break;
        if (part + length > end) {
            plan.ends_early = true;
            break;
        }
        part += length;
        // A codestream may end without its EOC marker.
        if (part == end) break;
    }
    if (part != 0) plan.missing_tiles = static_cast<std::uint32_t>(std::count(seen.begin(), seen.end(), false));
}

}  // namespace

Jpeg2000_plan Plan_jpeg2000(std::FILE* file, std::uint64_t size, bool codestream) {
    Jpeg2000_plan plan;
    if (codestream) {
        Plan_codestream(file, 0, size, plan);
        return plan;
    }
    // The boxes of a JP2 file, and those of its header box: the codestream
    // is the first jp2c box, and a palette (pclr) names its channels.
    constexpr std::uint32_t jp2h = 0x6a703268, jp2c = 0x6a703263, pclr = 0x70636c72;
    std::uint64_t at = 0, end = size;
    bool in_header = false;
    for (;;) {
        if (at + 8 > end) {
            // Every JP2 file holds a codestream.
            if (!in_header) {
                plan.ends_early = true;
                return plan;
            }
            // On after the header box.
            in_header = false;
            at = end;
            end = size;
            continue;
        }
        std::uint8_t box[16];
        if (!Read_at(file, at, box, 8)) return plan;
        std::uint64_t length = Big_endian_32(box), header = 8;
        if (length == 1) {
            if (!Read_at(file, at + 8, box + 8, 8)) {
                plan.ends_early = true;
                return plan;
            }
            length = Big_endian(box + 8, 8);
            header = 16;
        } else if (length == 0) {
            length = end - at;
        }
        if (length < header) return plan;
        if (length > size - at) plan.ends_early = true;
        const std::uint32_t type = Big_endian_32(box + 4);
        if (type == jp2c && !in_header) {
            Plan_codestream(file, at + header, std::min(size, at + length), plan);
            return plan;
        }
        if (type == pclr && in_header && Read_at(file, at + header, box, 3)) plan.palette_channels = box[2];
        if (type == jp2h && !in_header) {
            in_header = true;
            end = std::min(size, at + length);
            at += header;
            continue;
        }
        if (length > end - at) return plan;
        at += length;
    }
}
