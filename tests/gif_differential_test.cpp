// The program's GIF decoder against giflib's, on many generated GIFs and on
// damaged copies of them: the same canvas, byte for byte, and the same
// refusals, but for damage past the last pixel on the screen, which only
// giflib decodes (see tests/support/gif_reference.h).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "conversion/flatten.h"
#include "tests/support/decode_bytes.h"
#include "tests/support/gif_reference.h"
#include "tests/support/gif_writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Tally {
    int counts[6] = {};
    std::vector<std::string> differences;
};

Gif_agreement Compare(const Bytes& bytes, const std::string& what, Tally& tally) {
    Gif_comparison comparison;
    try {
        const Canvas bg = Decode_bytes(bytes);
        comparison = Compare_with_giflib(bytes, &bg, "");
    } catch (const Conversion_failure& failure) {
        comparison = Compare_with_giflib(bytes, nullptr, failure.what());
    }
    ++tally.counts[static_cast<int>(comparison.agreement)];
    if (comparison.agreement == Gif_agreement::differ && tally.differences.size() < 10)
        tally.differences.push_back(what + ": " + comparison.difference);
    return comparison.agreement;
}

Bytes Random_table(std::mt19937& random) {
    Bytes table(3u << std::uniform_int_distribution<int>(1, 8)(random));
    for (auto& byte : table) byte = static_cast<std::uint8_t>(random());
    return table;
}

// A GIF of the kind `n` picks, at random: code size, screen, offset, size,
// interlacing, tables, transparency and compression vary independently.
Gif_fixture Random_gif(int n, std::mt19937& random, std::string& what) {
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    Gif_image image;
    image.code_size = 2 + n % 7;
    image.lzw = static_cast<Gif_lzw>(n / 7 % 3);
    // Every tenth image long and narrow, so that the table fills, for the
    // smallest code sizes more than once.
    const bool long_image = n % 10 == 9;
    image.width = static_cast<std::uint16_t>(long_image ? pick(1, 8) : pick(pick(0, 20) == 0 ? 0 : 1, 70));
    image.height = static_cast<std::uint16_t>(long_image ? pick(1000, 3000) : pick(1, 70));
    image.interlaced = pick(0, 1) == 1;
    if (pick(0, 3) == 0) image.left = static_cast<std::uint16_t>(pick(0, 40));
    if (pick(0, 3) == 0) image.top = static_cast<std::uint16_t>(pick(0, 40));
    if (pick(0, 2) == 0) image.local_table = Random_table(random);
    const int alphabet = pick(1, 1 << image.code_size);
    if (pick(0, 2) == 0) image.transparent_index = pick(0, alphabet - 1);
    // Runs of one index as often as not, for long strings.
    const int run = pick(0, 1) == 1 ? pick(1, 40) : 1;
    for (size_t i = 0; i < size_t{image.width} * image.height; ++i)
        image.indices.push_back(i % run == 0 || image.indices.empty() ? static_cast<std::uint8_t>(pick(0, alphabet - 1))
                                                                      : image.indices.back());
    Gif_fixture fixture;
    const auto screen_side = [&](std::uint16_t image_side) {
        const int kind = pick(0, 9);
        return static_cast<std::uint16_t>(kind == 0 ? 0 : kind <= 3 || long_image ? image_side : pick(1, 70));
    };
    fixture.screen_width = screen_side(image.width);
    fixture.screen_height = screen_side(image.height);
    if (pick(0, 4) != 0) fixture.global_table = Random_table(random);
    fixture.images = {image};
    if (pick(0, 3) == 0) fixture.images.push_back(image);
    what = "case " + std::to_string(n) + " (code size " + std::to_string(image.code_size) + ", lzw " +
           std::to_string(static_cast<int>(image.lzw)) + ", " + std::to_string(image.width) + "x" +
           std::to_string(image.height) + " at " + std::to_string(image.left) + "," + std::to_string(image.top) +
           (image.interlaced ? " interlaced" : "") + " on " + std::to_string(fixture.screen_width) + "x" +
           std::to_string(fixture.screen_height) + ")";
    return fixture;
}

}  // namespace

TEST(GifDifferential, TheProgramDecodesAsGiflibDoesWholeAndDamaged) {
    std::mt19937 random(20240611);
    Tally tally;
    int damaged = 0;
    for (int n = 0; n < 700; ++n) {
        std::string what;
        const Bytes gif = Write_gif(Random_gif(n, random, what));
        // Whole, a file refused for a code beyond the table, or decoded
        // only up to the screen's last pixel, is a fault in one decoder.
        const Gif_agreement whole = Compare(gif, what, tally);
        EXPECT_NE(whole, Gif_agreement::code_beyond_the_table) << what;
        EXPECT_NE(whole, Gif_agreement::damage_past_the_screen) << what;
        if (n % 7 != 3) continue;
        // Cut at every few bytes, and bytes flipped, anywhere in the file.
        const size_t step = std::max<size_t>(1, gif.size() / 40);
        for (size_t cut = 6; cut < gif.size(); cut += step, ++damaged)
            Compare(Bytes(gif.begin(), gif.begin() + static_cast<long>(cut)), what + " cut at " + std::to_string(cut),
                    tally);
        for (int flip = 0; flip < 20; ++flip, ++damaged) {
            Bytes copy = gif;
            const size_t at = std::uniform_int_distribution<size_t>(6, gif.size() - 1)(random);
            copy[at] ^= static_cast<std::uint8_t>(std::uniform_int_distribution<int>(1, 255)(random));
            Compare(copy, what + " with byte " + std::to_string(at) + " changed", tally);
        }
    }
    for (const std::string& difference : tally.differences) ADD_FAILURE() << difference;
    EXPECT_EQ(tally.counts[static_cast<int>(Gif_agreement::differ)], 0);
    // Each outcome but `differ` met, or the cases test less than they claim.
    EXPECT_GT(tally.counts[static_cast<int>(Gif_agreement::same_canvas)], 500);
    EXPECT_GT(tally.counts[static_cast<int>(Gif_agreement::both_refuse)], 100);
    EXPECT_GT(tally.counts[static_cast<int>(Gif_agreement::damage_past_the_screen)], 10);
    EXPECT_GT(tally.counts[static_cast<int>(Gif_agreement::code_beyond_the_table)], 10);
    std::printf("%d whole and %d damaged GIFs: %d same canvas, %d both refused, %d damaged past the screen, "
                "%d codes beyond the table, %d not compared\n",
                700, damaged, tally.counts[0], tally.counts[1], tally.counts[2], tally.counts[3], tally.counts[4]);
}
