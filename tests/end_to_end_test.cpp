// The program run in a folder, as a user runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "tests/support/files.h"
#include "tests/support/jpeg_reader.h"
#include "tests/support/png_writer.h"
#include "tests/support/run_program.h"

namespace fs = std::filesystem;

namespace {

// A 3 × 2 RGBA image whose first pixel is fully transparent red.
std::vector<std::uint8_t> Small_png() {
    Png_fixture fixture;
    fixture.width = 3;
    fixture.height = 2;
    fixture.samples = {255, 0, 0, 0,    0, 0, 255, 255, 0, 255, 0, 255,
                    0, 0, 0, 128,    9, 9, 9, 255,   200, 100, 50, 255};
    return Write_png(fixture);
}

void Put(const fs::path& folder, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    Write_bytes(folder / Path_of(name), bytes);
}

std::vector<std::uint8_t> Text(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

TEST(EndToEnd, ConvertsTheSelectedFilesInOrderAndReportsEach) {
    Scratch_folder folder;
    Put(folder.path, "b.png", Small_png());
    Put(folder.path, "A.PNG", Small_png());
    Put(folder.path, ".c.png", Small_png());
    Put(folder.path, "notes.txt", Text("notes"));
    fs::create_directory(folder.path / "pics");

    const Program_result run = Run_whitematte(folder.path);
    EXPECT_EQ(run.exit_code, 0) << run.errors;
    EXPECT_EQ(run.output, Expected_block("A.PNG", "A") + Expected_block("b.png", "b"));
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(Folder_names(folder.path),
              (std::vector<std::string>{".c.png", "A.PNG", "A.jpg", "b.jpg", "b.png", "notes.txt", "pics"}));
    ASSERT_TRUE(Is_jpeg_of_size(folder.path / "A.jpg", 3, 2));
    // The transparent red pixel comes out white.
    const Decoded_jpeg jpeg = Decode_jpeg_file(Read_bytes(folder.path / "b.jpg"));
    EXPECT_GE(jpeg.rgb[0] + jpeg.rgb[1] + jpeg.rgb[2], 3 * 200);

    // Arguments change nothing.
    const Program_result again = Run_whitematte(folder.path, {"--help", "-v", "b.png", "/"});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.output, run.output);
}

TEST(EndToEnd, NamesAreShownAndUsedAsTheyAre) {
    Scratch_folder folder;
    const std::string names[] = {"a.b.png", "x.png.png", "-dash.png", "with space.png",
                                 "\xe8\xb2\x93\xe5\x92\xaa.png", "\xf0\x9f\x98\x80.Png"};
    for (const std::string& name : names) Put(folder.path, name, Small_png());
    const Program_result run = Run_whitematte(folder.path);
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    EXPECT_EQ(run.output, Expected_block("-dash.png", "-dash") + Expected_block("a.b.png", "a.b") +
                              Expected_block("with space.png", "with space") + Expected_block("x.png.png", "x.png") +
                              Expected_block("\xe8\xb2\x93\xe5\x92\xaa.png", "\xe8\xb2\x93\xe5\x92\xaa") +
                              Expected_block("\xf0\x9f\x98\x80.Png", "\xf0\x9f\x98\x80"));
    for (const std::string stem : {"a.b", "x.png", "-dash", "with space", "\xe8\xb2\x93\xe5\x92\xaa",
                                   "\xf0\x9f\x98\x80"})
        EXPECT_TRUE(Is_jpeg_of_size(folder.path / Path_of(stem + ".jpg"), 3, 2)) << stem;
}

#ifndef _WIN32
TEST(EndToEnd, HostileNamesAreSelectedByTheRulesAndShownAsTheyAre) {
    // Bytes that no Windows name can hold: newlines, quotes, "*", invalid
    // UTF-8; and a name of 255 bytes, the most a file system allows.
    const std::string longest(251, 'n');
    const std::pair<std::string, std::string> selected[] = {  // in code-point order
        {"\n.png", "\n"},
        {" lead.png", " lead"},
        {"\"quoted\".png", "\"quoted\""},
        {"*.png", "*"},
        {"-.png", "-"},
        {"it's.png", "it's"},
        {"line\nbreak.png", "line\nbreak"},
        {longest + ".png", longest},
        {"\xc3\x28.PNG", "\xc3\x28"},
        {"\xff\xfe.png", "\xff\xfe"},
    };
    const std::string skipped[] = {"x.png\n", ".\n.png", "x.p\nng", "\xff.png.txt"};
    Scratch_folder folder;
    std::vector<std::string> expected_names;
    std::string expected_report;
    for (const auto& [name, stem] : selected) {
        Put(folder.path, name, Small_png());
        expected_names.insert(expected_names.end(), {name, stem + ".jpg"});
        expected_report += Expected_block(name, stem);
    }
    for (const std::string& name : skipped) {
        Put(folder.path, name, Small_png());
        expected_names.push_back(name);
    }
    std::sort(expected_names.begin(), expected_names.end());

    const Program_result run = Run_whitematte(folder.path);
    EXPECT_EQ(run.exit_code, 0) << run.errors;
    EXPECT_EQ(run.output, expected_report);
    EXPECT_EQ(Folder_names(folder.path), expected_names);
    for (const auto& [name, stem] : selected)
        EXPECT_TRUE(Is_jpeg_of_size(folder.path / Path_of(stem + ".jpg"), 3, 2)) << stem;
}
#endif

TEST(EndToEnd, StopsAtTheFirstFailureKeepingEarlierOutputs) {
    Scratch_folder folder;
    Put(folder.path, "a.png", Small_png());
    Put(folder.path, "b.png", Text("not an image\n"));
    Put(folder.path, "c.png", Small_png());
    const Program_result run = Run_whitematte(folder.path);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.output, Expected_block("a.png", "a") + Expected_block("b.png", "b"));
    EXPECT_EQ(run.errors, With_line_ends("whitematte: b.png: not a PNG, JPEG, WebP, GIF, BMP, ICO, TIFF, AVIF, HEIC, JPEG XL or JPEG 2000 image\n"));
    EXPECT_TRUE(Is_jpeg_of_size(folder.path / "a.jpg", 3, 2));
    EXPECT_EQ(Folder_names(folder.path), (std::vector<std::string>{"a.jpg", "a.png", "b.png", "c.png"}));
}

TEST(EndToEnd, EachJpegTakesItsSourcesModificationTime) {
    Scratch_folder folder;
    // Days ago, with a fraction of a second that the file system keeps to
    // the nanosecond on Linux, to a tenth of a microsecond on Windows.
    const fs::file_time_type now = fs::file_time_type::clock::now();
    const auto days_ago = [now](int days) {
        return now - std::chrono::hours(24 * days) - std::chrono::nanoseconds(123456789);
    };
    // A new name, and one that replaces a newer JPEG.
    std::vector<std::pair<std::string, std::string>> outputs = {{"new.jpg", "new.png"}, {"old.jpg", "old.png"}};
    Put(folder.path, "new.png", Small_png());
    Put(folder.path, "old.png", Small_png());
    Put(folder.path, "old.jpg", Text("an older picture"));
    fs::last_write_time(folder.path / "new.png", days_ago(400));
    fs::last_write_time(folder.path / "old.png", days_ago(4000));
    fs::last_write_time(folder.path / "old.jpg", days_ago(10));
#ifndef _WIN32
    // A link, whose own time is now: the picture's time is its target's.
    Put(folder.path, "target.bin", Small_png());
    fs::last_write_time(folder.path / "target.bin", days_ago(40));
    fs::create_symlink("target.bin", folder.path / "link.png");
    outputs.emplace_back("link.jpg", "target.bin");
#endif

    const Program_result run = Run_whitematte(folder.path);
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    for (const auto& [jpeg, source] : outputs) {
        EXPECT_TRUE(Is_jpeg_of_size(folder.path / jpeg, 3, 2)) << jpeg;
        EXPECT_EQ(fs::last_write_time(folder.path / jpeg).time_since_epoch().count(),
                  fs::last_write_time(folder.path / source).time_since_epoch().count())
            << jpeg;
    }
}

#ifndef _WIN32
TEST(EndToEnd, ASecondSourceOfOneJpegIsAFailure) {
    // x.PNG and x.png both make x.jpg; X.png makes X.jpg, another file here.
    Scratch_folder folder;
    Png_fixture one_pixel;
    one_pixel.samples = {1, 2, 3, 255};
    Put(folder.path, "X.png", Small_png());
    Put(folder.path, "x.PNG", Small_png());
    Put(folder.path, "x.png", Write_png(one_pixel));
    Put(folder.path, "y.png", Small_png());
    if (Folder_names(folder.path).size() < 4) GTEST_SKIP() << "the file system ignores letter case";

    const Program_result run = Run_whitematte(folder.path);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.output, Expected_block("X.png", "X") + Expected_block("x.PNG", "x") + Expected_block("x.png", "x"));
    EXPECT_EQ(run.errors, "whitematte: x.png: x.jpg was made from x.PNG in this run and is not replaced\n");
    EXPECT_TRUE(Is_jpeg_of_size(folder.path / "X.jpg", 3, 2));
    EXPECT_TRUE(Is_jpeg_of_size(folder.path / "x.jpg", 3, 2)) << "x.png's JPEG replaced x.PNG's";
    EXPECT_EQ(Folder_names(folder.path),
              (std::vector<std::string>{"X.jpg", "X.png", "x.PNG", "x.jpg", "x.png", "y.png"}));
}
#endif

TEST(EndToEnd, ReplacesAnExistingDestinationOnlyWithAGoodOne) {
    Scratch_folder folder;
    const auto old_bytes = Text("an older picture");
    Put(folder.path, "cat.png", Small_png());
    Put(folder.path, "cat.jpg", old_bytes);
    Put(folder.path, "dog.jpg", old_bytes);
    // Damaged: the first 40 bytes of a good file.
    const auto good = Small_png();
    Put(folder.path, "dog.png", std::vector<std::uint8_t>(good.begin(), good.begin() + 40));

    const Program_result run = Run_whitematte(folder.path);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.errors.find("whitematte: dog.png: "), std::string::npos) << run.errors;
    EXPECT_TRUE(Is_jpeg_of_size(folder.path / "cat.jpg", 3, 2));
    EXPECT_EQ(Read_bytes(folder.path / "dog.jpg"), old_bytes);
    EXPECT_EQ(Folder_names(folder.path), (std::vector<std::string>{"cat.jpg", "cat.png", "dog.jpg", "dog.png"}));
}

TEST(EndToEnd, DirectoriesAreFailuresThatTouchNothing) {
    // A folder named like a PNG is selected, and its conversion fails.
    Scratch_folder folder;
    fs::create_directory(folder.path / "dir.png");
    const Program_result run = Run_whitematte(folder.path);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.output, Expected_block("dir.png", "dir"));
    EXPECT_NE(run.errors.find("whitematte: dir.png: cannot open"), std::string::npos) << run.errors;

    // A folder where the JPEG would go is left alone, and no temporary file stays.
    Scratch_folder second;
    Put(second.path, "cat.png", Small_png());
    fs::create_directory(second.path / "cat.jpg");
    Put(second.path / "cat.jpg", "keep", Text("kept"));
    const Program_result blocked = Run_whitematte(second.path);
    EXPECT_EQ(blocked.exit_code, 1);
    EXPECT_NE(blocked.errors.find("whitematte: cat.jpg: "), std::string::npos) << blocked.errors;
    EXPECT_EQ(Folder_names(second.path), (std::vector<std::string>{"cat.jpg", "cat.png"}));
    EXPECT_EQ(Folder_names(second.path / "cat.jpg"), (std::vector<std::string>{"keep"}));
}

TEST(EndToEnd, NothingToDoIsSilentSuccess) {
    Scratch_folder empty;
    const Program_result run = Run_whitematte(empty.path);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors, "");

    Scratch_folder unmatched;
    Put(unmatched.path, "notes.txt", Text("x"));
    Put(unmatched.path, ".hidden.png", Small_png());
    Put(unmatched.path, "photo.jpg", Text("x"));
    const Program_result none = Run_whitematte(unmatched.path);
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(none.output, "");
    EXPECT_EQ(Folder_names(unmatched.path), (std::vector<std::string>{".hidden.png", "notes.txt", "photo.jpg"}));
}

#ifdef _WIN32
// Windows keeps names as UTF-16 and compares them without regard to case.
TEST(EndToEnd, WindowsNamesKeepCodePointOrderAndReplaceCaseInsensitively) {
    Scratch_folder scratch;
    // The working folder's own name is outside ASCII and the BMP too.
    const fs::path folder = scratch.path / Path_of("\xe8\xb3\x87\xe6\x96\x99 \xf0\x9f\x93\x81");
    fs::create_directory(folder);
    const std::string chinese = "\xe5\x9c\x96\xe7\x89\x87";  // U+5716 U+7247
    const std::string fullwidth_z = "\xef\xbd\x9a";          // U+FF5A
    const std::string grinning = "\xf0\x9f\x98\x80";         // U+1F600, a surrogate pair
    for (const std::string& name : {chinese + ".png", fullwidth_z + ".png", grinning + ".png",
                                    std::string("x.PnG"), std::string("Photo.png")})
        Put(folder, name, Small_png());
    const auto old_bytes = Text("an older picture");
    Put(folder, "photo.jpg", old_bytes);

    const Program_result run = Run_whitematte(folder);
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    // Redirected output is UTF-8 with CRLF line ends (Expected_block's on
    // Windows). U+1F600 comes after U+FF5A, although its first UTF-16 unit
    // (0xD83D) is the smaller.
    EXPECT_EQ(run.output, Expected_block("Photo.png", "Photo") + Expected_block("x.PnG", "x") +
                              Expected_block(chinese + ".png", chinese) +
                              Expected_block(fullwidth_z + ".png", fullwidth_z) +
                              Expected_block(grinning + ".png", grinning));
    for (const std::string& stem : {chinese, fullwidth_z, grinning, std::string("x")})
        EXPECT_TRUE(Is_jpeg_of_size(folder / Path_of(stem + ".jpg"), 3, 2)) << stem;

    // "Photo.jpg" and the existing "photo.jpg" are one file here: it now
    // holds the new JPEG, and no second entry or temporary file appeared.
    std::vector<std::string> photos;
    for (const std::string& name : Folder_names(folder))
        if (name == "photo.jpg" || name == "Photo.jpg") photos.push_back(name);
    ASSERT_EQ(photos.size(), 1u);
    std::cout << "The replaced JPEG is listed as " << photos[0] << "\n";
    EXPECT_TRUE(Is_jpeg_of_size(folder / photos[0], 3, 2));
    std::vector<std::string> expected = {"Photo.png", "x.PnG", "x.jpg", photos[0]};
    for (const std::string& stem : {chinese, fullwidth_z, grinning})
        expected.insert(expected.end(), {stem + ".png", stem + ".jpg"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Folder_names(folder), expected);
}

// On Windows 10 and earlier a bare name such as "nul.png" is a device, and a
// path is limited to 260 characters; each is a file like any other here.
TEST(EndToEnd, DeviceNamesAndLongPathsAreFilesOnWindows) {
    // The test itself reaches them through \\?\ paths, as the program must.
    const auto raw = [](const fs::path& path) {
        return fs::path(L"\\\\?\\" + fs::absolute(path).wstring());
    };
    Scratch_folder reference;
    Put(reference.path, "a.png", Small_png());
    ASSERT_EQ(Run_whitematte(reference.path).exit_code, 0);
    const std::vector<std::uint8_t> expected_jpeg = Read_bytes(reference.path / "a.jpg");

    Scratch_folder scratch;
    const fs::path folder = scratch.path / std::string(100, 'f');
    fs::create_directory(folder);
    const std::string long_stem(200, 'l');
    ASSERT_GT(fs::absolute(folder).wstring().size() + 1 + long_stem.size() + 4, 300u);
    // In code-point order.
    const std::vector<std::string> stems = {"aux", "com1", "con", long_stem, "lpt1", "nul"};
    for (const std::string& stem : stems) Write_bytes(raw(folder / (stem + ".png")), Small_png());

    const Program_result run = Run_whitematte(folder);
    EXPECT_EQ(run.exit_code, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    std::string blocks;
    for (const std::string& stem : stems) blocks += Expected_block(stem + ".png", stem);
    EXPECT_EQ(run.output, blocks);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(raw(folder))) {
        names.push_back(Utf8_of(entry.path().filename()));
        if (entry.path().extension() == ".jpg") {
            EXPECT_EQ(Read_bytes(entry.path()), expected_jpeg) << names.back();
        }
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected_names;
    for (const std::string& stem : stems) expected_names.insert(expected_names.end(), {stem + ".jpg", stem + ".png"});
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(names, expected_names);
    // Scratch_folder's plain paths could not remove these.
    std::error_code ignored;
    fs::remove_all(raw(folder), ignored);
}
#endif
