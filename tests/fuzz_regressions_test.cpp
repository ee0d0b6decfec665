// Inputs that fuzzing (tests/fuzz/run-fuzzer) found slow or faulty, each
// given to the program as x.png: it must refuse them as it does now, and
// under the asan preset without a memory error.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/run_program.h"

namespace fs = std::filesystem;

TEST(FuzzRegressions, EachInputIsRefusedWithItsDiagnostic) {
    // The diagnostics an input may get: where the libraries of a platform
    // differ, each platform's.
    const std::map<std::string, std::vector<std::string>> refusals = {
        // 209 bytes that claim 4293 x 32513 pixels and lack a quantization
        // table: the raster is allocated before libjpeg finds that out, which
        // under the fuzzer's sanitizers took longer than its timeout.
        {"jpeg-huge-without-tables",
         {"damaged or unsupported JPEG image (Quantization table 0x00 was not defined)"}},
        // An AVIF whose AV1 frame is empty: libheif copies it with memcpy
        // from a null pointer and hands it to dav1d, which refuses it with
        // a line of its own on standard error.
        {"avif-empty-frame", {"damaged AVIF image (corrupt image data)"}},
        // A HEIC whose HEVC data hold an empty NAL unit, which libde265
        // copies with memcpy from a null pointer (0 bytes, undefined
        // behaviour the sanitizer stops at); libheif then refuses the image:
        // Debian's security update of libheif for its bit depth, the
        // release that the Windows build is made from for its data's end.
        {"heic-empty-nal-unit",
         {"damaged HEIC image (Decoded image does not have the bit depth signaled in the file)",
          "damaged HEIC image (the file ends too early)"}},
        // A HEIC of 37 x 29 pixels whose grid describes 27768 x 30049: libheif
        // made that canvas, 4.9 GB, before the decoded size could be checked.
        {"heic-grid-larger-than-its-header",
         {"damaged HEIC image (its grid or overlay is larger than the 37 x 29 pixels it declares)"}},
        // HEICs whose grid lists itself among its tiles, the second through a
        // reference whose header gives a wrong size, which libheif ignores.
        // The release of libheif the Windows build is made from follows the
        // loop, a thread a step, for a minute and 5 GB.
        {"heic-grid-made-from-itself", {"damaged HEIC image (its images are made from each other in a loop)"}},
        {"heic-grid-made-from-itself-unsized",
         {"damaged HEIC image (its images are made from each other in a loop)"}},
        // A JP2 whose damaged data leave a tile component without samples,
        // which OpenJPEG steps a null pointer over (by 0) before it fails.
        {"jpeg2000-empty-tile-component", {"damaged JPEG 2000 image (corrupt image data)"}},
        // A HEIC whose grid is marked as the alpha image of its own tile:
        // decoding the tile decodes its alpha, the grid, and so on.
        {"heic-grid-alpha-of-its-tile", {"damaged HEIC image (its images are made from each other in a loop)"}},
    };
    const fs::path inputs = Path_of(WHITEMATTE_SOURCE_DIR "/tests/fuzz/regressions");
    for (const std::string& name : Folder_names(inputs)) {
        SCOPED_TRACE(name);
        const auto refusal = refusals.find(name);
        ASSERT_NE(refusal, refusals.end()) << "no expected diagnostic for this input";
        Scratch_folder folder;
        fs::copy_file(inputs / name, folder.path / "x.png");
        const Program_result run = Run_whitematte(folder.path);
        EXPECT_EQ(run.exit_code, 1);
        // The program's one line comes last; a library may have written one
        // of its own before it.
        const size_t last = run.errors.rfind("whitematte: ");
        const std::string own = last == std::string::npos ? run.errors : run.errors.substr(last);
        EXPECT_EQ(run.errors.find("whitematte: "), last) << run.errors;
        std::vector<std::string> expected;
        for (const std::string& diagnostic : refusal->second)
            expected.push_back(With_line_ends("whitematte: x.png: " + diagnostic + "\n"));
        EXPECT_NE(std::find(expected.begin(), expected.end(), own), expected.end()) << run.errors;
        EXPECT_EQ(Folder_names(folder.path), std::vector<std::string>{"x.png"});
    }
}
