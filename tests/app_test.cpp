// The stem helper, the selection and order of names, and the report text.
#include <gtest/gtest.h>

#include "app/imagelist.h"
#include "app/report.h"
#include "app/stem.h"
#include "platform/console_window.h"

TEST(Stem, DropsEverythingFromTheLastDot) {
    const std::pair<std::string, std::string> cases[] = {
        {"cat.png", "cat"},          {"Photo.PNG", "Photo"},     {"a.b.png", "a.b"},
        {"x.png.png", "x.png"},      {"noext", "noext"},         {"", ""},
        {"trailing.", "trailing"},   {".hidden", ""},            {"dir.d/file", "dir"},
        {"貓咪.png", "貓咪"},        {"😀.png", "😀"},
    };
    for (const auto& [name, stem] : cases) EXPECT_EQ(Cutfilename_extension(name), stem) << name;
}

TEST(Selection, KeepsPngNamesInAnyCaseButNotDotfiles) {
    const std::pair<std::string, bool> cases[] = {
        {"cat.png", true},     {"Photo.PNG", true},   {"x.Png", true},      {"a.b.png", true},
        {"x.png.png", true},   {"dir.png", true},     {"-x.png", true},     {"with space.png", true},
        {"貓咪.png", true},    {"😀.PNG", true},      {".c.png", false},    {".png", false},
        {"notes.txt", false},  {"png", false},        {"xpng", false},      {"x.png.jpg", false},
        {"x.pn", false},       {"x.png ", false},     {"x.jpg", false},     {"x.PNG~", false},
        // Only ASCII letters fold: a full-width "Ｐ" is another character.
        {"x.\xef\xbc\xb0ng", false},
    };
    for (const auto& [name, selected] : cases) EXPECT_EQ(Is_selected(name), selected) << name;
}

TEST(Selection, SortsByCodePointWithoutCaseFolding) {
    EXPECT_EQ(Select_images({"b.png", "A.PNG", ".c.png", "notes.txt", "pics"}),
              (std::vector<std::string>{"A.PNG", "b.png"}));
    EXPECT_EQ(Select_images({"img2.png", "img10.png", "a.png", "B.png", "a.png.png", "a.b.png"}),
              (std::vector<std::string>{"B.png", "a.b.png", "a.png", "a.png.png", "img10.png",
                                        "img2.png"}));
    // U+00E9 < U+4E00 < U+FF5A < U+1F600: 2-, 3-, 3- and 4-byte UTF-8, in that
    // order, which UTF-16 order would get wrong for the last two.
    EXPECT_EQ(Select_images({"\xf0\x9f\x98\x80.png", "\xef\xbd\x9a.png", "\xe4\xb8\x80.png",
                             "\xc3\xa9.png", "z.png"}),
              (std::vector<std::string>{"z.png", "\xc3\xa9.png", "\xe4\xb8\x80.png",
                                        "\xef\xbd\x9a.png", "\xf0\x9f\x98\x80.png"}));
    EXPECT_TRUE(Select_images({}).empty());
}

TEST(Report, IsSixLinesWithFullWidthColons) {
    EXPECT_EQ(Report_block("Cat.PNG", "Cat"),
              "\n\xe6\x90\x9c\xe5\xb0\x8b\xe5\x88\xb0\xe7\x9a\x84\xe5\x9c\x96\xe7\x89\x87\xef\xbc\x9a\n"
              "Cat.PNG\n\n"
              "\xe5\x88\x87\xe6\x8e\x89\xe9\x99\x84\xe6\xaa\x94\xe5\x90\x8d\xef\xbc\x9a\nCat\n");
}

TEST(ConsoleWindow, KeptOpenOnlyForTheWindowsOwnRunWithNoStreamRedirected) {
    struct Case {
        Console_state console;
        bool kept;
    };
    const Case cases[] = {
        {{1, true, true, true}, true},    // double-clicked: Explorer made the window
        {{2, true, true, true}, false},   // run from a console (cmd.exe shares it)
        {{3, true, true, true}, false},   // from a script run in a console
        {{1, false, true, true}, false},  // input redirected (< file, a pipe)
        {{1, true, false, true}, false},  // output redirected (> report.txt)
        {{1, true, true, false}, false},  // errors redirected (2> errors.txt)
        {{0, false, false, false}, false},  // no console at all
    };
    for (const Case& c : cases)
        EXPECT_EQ(Should_keep_window_open(c.console), c.kept)
            << c.console.processes << " processes, streams " << c.console.input << c.console.output
            << c.console.error;
}
