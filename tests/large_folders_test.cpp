// Large folders, POSIX only, in the CTest label "slow": thousands of files,
// a long run whose memory is watched file by file, and a run under valgrind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/jpeg_reader.h"
#include "tests/support/png_writer.h"
#include "tests/support/run_program.h"

namespace fs = std::filesystem;

namespace {

// "f0042" for 42: names of one length, so that every report block has the
// same size and the report's length tells which file is being converted.
std::string Stem(int number, int digits) {
    char stem[16];
    std::snprintf(stem, sizeof stem, "f%0*d", digits, number);
    return stem;
}

}  // namespace

TEST(LargeFolders, FiveThousandSmallImagesAllConvertInOrder) {
    Scratch_folder folder;
    const std::vector<std::uint8_t> png = Noise_png(5, 4, 1);
    std::string expected_report;
    for (int i = 0; i < 5000; ++i) {
        Write_bytes(folder.path / (Stem(i, 4) + ".png"), png);
        expected_report += Expected_block(Stem(i, 4) + ".png", Stem(i, 4));
    }
    const Program_result run = Run_whitematte(folder.path);
    EXPECT_EQ(run.exit_code, 0) << run.errors;
    EXPECT_EQ(run.output, expected_report);
    for (int i = 0; i < 5000; ++i)
        ASSERT_TRUE(Is_jpeg_of_size(folder.path / (Stem(i, 4) + ".jpg"), 5, 4)) << Stem(i, 4);
    EXPECT_EQ(Folder_names(folder.path).size(), 10000u);
}

TEST(LargeFolders, StopsAtTheFirstOfEveryTenthBeingDamaged) {
    Scratch_folder folder;
    const std::vector<std::uint8_t> good = Noise_png(6, 5, 2);
    const std::vector<std::uint8_t> damaged(good.begin(), good.begin() + 60);
    for (int i = 0; i < 200; ++i) {
        Write_bytes(folder.path / (Stem(i, 3) + ".png"), i % 10 == 9 ? damaged : good);
        if (i % 7 == 0) Write_bytes(folder.path / (Stem(i, 3) + ".jpg"), {'o', 'l', 'd'});
    }
    std::map<std::string, std::string> expected = Folder_contents(folder.path);
    std::string expected_report;
    for (int i = 0; i < 10; ++i) expected_report += Expected_block(Stem(i, 3) + ".png", Stem(i, 3));

    const Program_result run = Run_whitematte(folder.path);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.output, expected_report);
    EXPECT_EQ(run.errors, "whitematte: f009.png: damaged PNG image (the file ends too early)\n");
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(Is_jpeg_of_size(folder.path / (Stem(i, 3) + ".jpg"), 6, 5)) << Stem(i, 3);
        expected[Stem(i, 3) + ".jpg"] = Entry_summary(folder.path / (Stem(i, 3) + ".jpg"));
    }
    EXPECT_EQ(Folder_contents(folder.path), expected);
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
namespace {

struct Memory_sample {
    long rss_kb = 0;
    long lazy_free_kb = 0;  // freed pages kept for reuse, which the system may take back
    long peak_kb = 0;
    long output_bytes = 0;  // how much of the report had been written

    long held_kb() const { return rss_kb - lazy_free_kb; }
};

// VmRSS and VmHWM of a running process, and its LazyFree pages; zeros once
// it has ended.
Memory_sample Sample_memory(int pid) {
    Memory_sample sample;
    std::string key;
    long value = 0;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (status >> key) {
        if (key == "VmRSS:" && status >> value) sample.rss_kb = value;
        else if (key == "VmHWM:" && status >> value) sample.peak_kb = value;
    }
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    while (rollup >> key)
        if (key == "LazyFree:" && rollup >> value) sample.lazy_free_kb = value;
    return sample;
}

}  // namespace

TEST(LargeFolders, MemoryReturnsToItsBaseAfterEveryFile) {
    // 2000 files: mostly small, of a few sizes, and every hundredth large.
    constexpr int files = 2000, large_every = 100, large_side = 1200;
    const std::vector<std::vector<std::uint8_t>> small = {Noise_png(16, 16, 1), Noise_png(200, 150, 2),
                                                          Noise_png(64, 400, 3, 2)};
    const std::vector<std::uint8_t> large = Noise_png(large_side, large_side, 4);
    Scratch_folder folder;
    for (int i = 0; i < files; ++i)
        Write_bytes(folder.path / (Stem(i, 4) + ".png"),
                    i % large_every == large_every / 2 ? large : small[i % small.size()]);

    Running_program started = Start_whitematte(folder.path);
    const fs::path report = started.streams->path / "out";
    std::vector<Memory_sample> samples;
    while (!Has_ended(started)) {
        Memory_sample sample = Sample_memory(started.pid);
        std::error_code ignored;
        sample.output_bytes = static_cast<long>(fs::file_size(report, ignored));
        if (sample.rss_kb > 0) samples.push_back(sample);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const Program_result run = Wait_for(started);
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    ASSERT_FALSE(samples.empty());

    // The file being converted at each sample, and the lowest memory held
    // while each stretch of small files between two large ones was
    // converted. The buffers of a large file are kept for the next one, but
    // as pages that the system may take back at any time (LazyFree): they
    // are not held.
    const long block = static_cast<long>(Expected_block(Stem(0, 4) + ".png", Stem(0, 4)).size());
    std::vector<long> lowest(files / large_every + 1, -1);
    long most_kept_kb = 0;
    for (const Memory_sample& sample : samples) {
        const long file = sample.output_bytes / block - 1;
        if (file < 0 || file % large_every == large_every / 2) continue;
        long& low = lowest[static_cast<size_t>((file + large_every / 2) / large_every)];
        low = low < 0 ? sample.held_kb() : std::min(low, sample.held_kb());
        most_kept_kb = std::max(most_kept_kb, sample.rss_kb - sample.held_kb());
    }
    const long base = lowest[0];
    ASSERT_GT(base, 0) << "no sample before the first large file";
    constexpr long margin_kb = 4 * 1024;
    for (size_t stretch = 1; stretch < lowest.size(); ++stretch) {
        if (lowest[stretch] < 0) continue;  // converted between two samples
        EXPECT_LE(lowest[stretch], base + margin_kb)
            << "memory did not come back after large file " << stretch << ": base " << base << " kB";
    }
    // The largest file's rows, in which its canvas is made, 4 bytes a pixel,
    // with the file held while they inflate, and a few megabytes more; what
    // is kept between files is at most those buffers, used again by the
    // next large file rather than added to them.
    const long held_kb = (4L * large_side * large_side + static_cast<long>(large.size())) / 1024;
    EXPECT_LE(most_kept_kb, held_kb + margin_kb) << "rows and file " << held_kb << " kB";
    EXPECT_LE(samples.back().peak_kb, base + held_kb + 8 * 1024)
        << "base " << base << " kB, rows and file " << held_kb << " kB";
}
#endif

// valgrind cannot run a program built with AddressSanitizer.
#ifndef __SANITIZE_ADDRESS__
TEST(LargeFolders, NothingLeaksUnderValgrind) {
    if (std::system("valgrind --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "valgrind is not installed";
    const auto valgrind = [](const char* error_exit_code) {
        Run_options options;
        options.prefix = {"valgrind", "-q", "--leak-check=full", "--errors-for-leak-kinds=all",
                          std::string("--suppressions=") + WHITEMATTE_SOURCE_DIR + "/tests/valgrind.supp",
                          std::string("--error-exitcode=") + error_exit_code};
        return options;
    };
    // Every path of the decoders: palette, grey, 16-bit, interlaced, JPEG.
    Scratch_folder folder;
    Png_fixture palette;
    palette.colour_type = 3;
    palette.samples = {0};
    palette.palette = {1, 2, 3};
    palette.palette_alpha = {128};
    Png_fixture deep;
    deep.bit_depth = 16;
    deep.interlaced = true;
    deep.samples = {1000, 2000, 3000, 40000};
    Write_bytes(folder.path / "a.png", Noise_png(30, 20, 1));
    Write_bytes(folder.path / "b.png", Write_png(palette));
    Write_bytes(folder.path / "c.png", Write_png(deep));
    Write_bytes(folder.path / "d.png", Noise_png(9, 7, 2, 0));
    Write_bytes(folder.path / "e.png", Encode_test_jpeg(16, 8, 3, std::vector<std::uint8_t>(16 * 8 * 3, 77)));
    Running_program clean = Start_whitematte(folder.path, valgrind("1"));
    const Program_result converted = Wait_for(clean);
    EXPECT_EQ(converted.exit_code, 0) << converted.errors;
    EXPECT_EQ(converted.errors, "");

    // The paths of a failure: libpng's error jumping out of a damaged file.
    const std::vector<std::uint8_t> good = Noise_png(30, 20, 3);
    Write_bytes(folder.path / "f.png", std::vector<std::uint8_t>(good.begin(), good.end() - 20));
    Running_program failing = Start_whitematte(folder.path, valgrind("99"));
    const Program_result refused = Wait_for(failing);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.errors, "whitematte: f.png: damaged PNG image (the file ends too early)\n");
}
#endif
