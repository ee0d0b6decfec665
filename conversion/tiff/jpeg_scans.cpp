/*
 * Adds up the work that the scans of one JPEG stream would cost a decoder, and stops as soon as it
 * exceeds a budget relative to the image's size. A frame header sets the block count of each
 * component; the scan headers after it add the blocks they visit, weighted by Scan_passes. Bytes
 * come through a small buffered reader bounded by the stream's size, so the walk does not run into
 * the data that follows.
 */
#include "conversion/tiff/jpeg_scans.h"

#include <algorithm>
#include <vector>

#include "conversion/bytes.h"
#include "conversion/jpeg/scan_budget.h"
#include "platform/platform.h"

namespace {

// The stream's bytes, read in chunks.
struct Stream {
    std::FILE* file;
    std::uint64_t left;
    // The caller's own flag: it is written only when a read returns nothing, so the caller must
    // initialise it.
    bool& read_failed;
    std::vector<std::uint8_t> chunk;
    size_t at = 0, end = 0;

    // Chunks of up to 64 KB: a small stream takes a small buffer.
    Stream(std::FILE* from, std::uint64_t size, bool& failed)
        : file(from), left(size), read_failed(failed),
          chunk(static_cast<size_t>(std::min<std::uint64_t>(size, 65536))) {}

    // The next byte, or -1 at the stream's end.
    int Next() {
        if (at == end) {
            if (left == 0) return -1;
            end = std::fread(chunk.data(), 1, static_cast<size_t>(std::min<std::uint64_t>(left, chunk.size())), file);
            at = 0;
            // An empty read also ends the stream, so later calls return -1 without reading again.
            left = end == 0 ? 0 : left - end;
            if (end == 0) {
                read_failed = std::ferror(file) != 0;
                return -1;
            }
        }
        return chunk[at++];
    }

    // The next `count` bytes, false if the stream ends first.
    bool Read(std::uint8_t* out, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const int byte = Next();
            if (byte < 0) return false;
            out[i] = static_cast<std::uint8_t>(byte);
        }
        return true;
    }
};

}  // namespace

std::string Jpeg_scan_problem(std::FILE* file, std::uint64_t offset, std::uint64_t size, bool& read_failed) {
    if (!platform::Seek(file, static_cast<std::int64_t>(offset))) {
        read_failed = true;
        return {};
    }
    Stream stream(file, size, read_failed);
    struct Component {
        int id;
        std::uint64_t blocks;
    };
    std::vector<Component> components;
    std::uint64_t image_blocks = 0, block_visits = 0;
    int scans = 0;
    std::vector<std::uint8_t> segment;
    int byte = stream.Next();
    while (byte >= 0) {
        // Entropy-coded data, and anything else between markers.
        if (byte != 0xFF) {
            byte = stream.Next();
            continue;
        }
        int marker = stream.Next();
        while (marker == 0xFF) marker = stream.Next();  // fill bytes
        // The stream's end, a stuffed zero byte, a restart marker, SOI or
        // TEM: no segment follows.
        if (marker < 0 || marker == 0xD9) break;
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            byte = stream.Next();
            continue;
        }
        std::uint8_t length_bytes[2];
        if (!stream.Read(length_bytes, 2)) break;
        const size_t length = Big_endian_16(length_bytes);
        // The length counts its own two bytes; a smaller value would wrap segment_size round.
        if (length < 2) break;
        const size_t segment_size = length - 2;
        // The buffer only grows and may hold an earlier segment's bytes past segment_size, so the
        // checks below use segment_size, not segment.size().
        if (segment.size() < segment_size) segment.resize(segment_size);
        if (!stream.Read(segment.data(), segment_size)) break;
        const auto u16 = [&segment](size_t at) { return Big_endian_16(&segment[at]); };
        // 0xC4, 0xC8 and 0xCC lie within the range but begin no frame.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (segment_size < 6) break;
            const std::uint64_t height = u16(1), width = u16(3);
            const unsigned count = segment[5];
            if (segment_size < 6 + 3 * size_t{count}) break;
            unsigned h_max = 0, v_max = 0;
            for (unsigned c = 0; c < count; ++c) {
                h_max = std::max(h_max, static_cast<unsigned>(segment[7 + 3 * c] >> 4));
                v_max = std::max(v_max, segment[7 + 3 * c] & 15u);
            }
            // Zero would be a divisor below; a frame without components ends here too.
            if (h_max == 0 || v_max == 0) break;
            components.clear();
            image_blocks = 0;
            for (unsigned c = 0; c < count; ++c) {
                // Sizes round up to whole blocks: a width of 100 with h 1 and h_max 2 gives (100 +
                // 15) / 16 = 7 across, and with h 2 (200 + 15) / 16 = 13.
                const unsigned h = segment[7 + 3 * c] >> 4, v = segment[7 + 3 * c] & 15;
                // libjpeg's width_in_blocks and height_in_blocks.
                const std::uint64_t blocks =
                    (width * h + 8 * h_max - 1) / (8 * h_max) * ((height * v + 8 * v_max - 1) / (8 * v_max));
                components.push_back({segment[6 + 3 * c], blocks});
                image_blocks += blocks;
            }
        } else if (marker == 0xDA) {
            if (segment_size < 1) break;
            const unsigned count = segment[0];
            if (segment_size < 4 + 2 * size_t{count}) break;
            // These follow the component pairs: with 3 components, at indexes 7, 8 and 9.
            const int ss = segment[1 + 2 * count], se = segment[2 + 2 * count], ah = segment[3 + 2 * count] >> 4;
            ++scans;
            // A scan costs only the blocks of the components it names; an id absent from the frame
            // adds nothing.
            for (unsigned c = 0; c < count; ++c)
                for (const Component& component : components)
                    if (component.id == segment[1 + 2 * c]) block_visits += Scan_passes(ss, se, ah) * component.blocks;
            // Components of 100, 25 and 25 blocks allow 150 * max_scan_passes visits. Without a
            // frame header there is no size to compare with.
            if (image_blocks > 0 && block_visits > max_scan_passes * image_blocks)
                return std::to_string(scans) + " scans, more work than decoding it " +
                       std::to_string(max_scan_passes) + " times";
        }
        byte = stream.Next();
    }
    return {};
}
