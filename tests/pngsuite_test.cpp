// The PngSuite conformance images: every valid one converts to a JPEG of its
// size, byte for byte as recorded, and every damaged one (x*) is refused with
// nothing written.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <sstream>

#include "conversion/flatten.h"
#include "tests/support/files.h"
#include "tests/support/jpeg_reader.h"

namespace fs = std::filesystem;

namespace {

// "name crc32 size" lines: the JPEG each PngSuite image gives.
std::map<std::string, std::string> Recorded_outputs() {
    std::ifstream in(Path_of(WHITEMATTE_SOURCE_DIR "/tests/pngsuite_outputs.txt"));
    std::map<std::string, std::string> recorded;
    // The name stops at the first blank and getline takes the rest of the line, so each stored
    // digest keeps its leading space, as in " 1a2b 345".
    std::string name, digest;
    while (in >> name && std::getline(in, digest)) recorded[name] = digest;
    return recorded;
}

// Starts with a space and writes the CRC in unpadded lowercase hex, then the size in decimal. The
// text must equal what Recorded_outputs stores, so a change to either breaks every comparison.
std::string Digest(const std::vector<std::uint8_t>& bytes) {
    const uLong crc = crc32(0, bytes.data(), static_cast<uInt>(bytes.size()));
    std::ostringstream text;
    text << " " << std::hex << crc << std::dec << " " << bytes.size();
    return text.str();
}

std::pair<int, int> Png_size(const std::vector<std::uint8_t>& png) {
    // PNG stores integers big-endian: bytes 0, 0, 1, 4 give 256 + 4 = 260.
    auto word = [&](size_t at) { return png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3]; };
    // The 8-byte signature and the IHDR chunk's 4-byte length and 4-byte type put the width at 16
    // and the height at 20. The input must hold at least 24 bytes.
    return {word(16), word(20)};
}

}  // namespace

TEST(PngSuite, ValidImagesConvertAndDamagedOnesAreRefused) {
    const fs::path suite = Pngsuite_folder();
    if (suite.empty()) GTEST_SKIP() << "the PngSuite folder ../shared/corpora/pngsuite is absent";
    const std::map<std::string, std::string> recorded = Recorded_outputs();
    Scratch_folder folder;
    const auto previous = fs::current_path();
    // The relative "out.jpg" now lands in the scratch folder, where the emptiness check below
    // looks.
    fs::current_path(folder.path);
    int valid = 0, damaged = 0;
    std::ostringstream outputs;
    for (const std::string& name : Folder_names(suite)) {
        if (Path_of(name).extension() != ".png") continue;
        const std::string source = Utf8_of(suite / name);
        SCOPED_TRACE(name);
        if (name[0] == 'x') {
            ++damaged;
            EXPECT_THROW(Flattenonto_white(source, "out.jpg"), Conversion_failure);
            EXPECT_TRUE(Folder_names(folder.path).empty()) << "something was written";
            continue;
        }
        ++valid;
        ASSERT_NO_THROW(Flattenonto_white(source, "out.jpg"));
        const std::vector<std::uint8_t> jpeg = Read_bytes("out.jpg");
        const Decoded_jpeg decoded = Decode_jpeg_file(jpeg);
        EXPECT_EQ(std::make_pair(decoded.width, decoded.height), Png_size(Read_bytes(suite / name)));
        outputs << name << Digest(jpeg) << "\n";
        const auto known = recorded.find(name);
        if (known != recorded.end()) EXPECT_EQ(Digest(jpeg), known->second);
        else ADD_FAILURE() << "no recorded output; its line would be: " << name << Digest(jpeg);
        // A leftover JPEG would make the next damaged image look as if it had written something.
        fs::remove("out.jpg");
    }
    fs::current_path(previous);
    // Fixed totals make an incomplete suite folder fail instead of passing with fewer images.
    EXPECT_EQ(damaged, 14);
    EXPECT_EQ(valid, 162);
    if (::testing::Test::HasFailure()) std::cerr << "Outputs of this build:\n" << outputs.str();
}
