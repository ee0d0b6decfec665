// Faults from outside the program, POSIX only: a full disk, a file-size
// limit, missing permissions, entries that are not files, sources that vanish
// and interruptions. Each run must end as the README promises: the failure
// names its file, an existing destination keeps its bytes, no temporary file
// stays (except after SIGKILL), earlier outputs stay and later files are not
// touched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/jpeg_reader.h"
#include "tests/support/png_writer.h"
#include "tests/support/run_program.h"

namespace fs = std::filesystem;

namespace {

using Contents = std::map<std::string, std::string>;
// Files to make, by name, with their bytes.
using Files = std::map<std::string, std::string>;

std::vector<std::uint8_t> Text(const std::string& text) { return {text.begin(), text.end()}; }

const std::vector<std::uint8_t> old_bytes = Text("the only copy of an older picture");

// A grey image (or, `with_alpha`, an RGBA one) whose rows are all the same
// noise: a PNG of a few kilobytes that becomes a JPEG of hundreds, to
// overflow a small disk or a size limit.
std::vector<std::uint8_t> Striped_png(std::uint32_t width, std::uint32_t height, bool with_alpha = false) {
    const std::uint32_t row_bytes = with_alpha ? 4 * width : width;
    std::minstd_rand random(5);
    std::vector<std::uint8_t> rows = {0};
    for (std::uint32_t x = 0; x < row_bytes; ++x) rows.push_back(static_cast<std::uint8_t>(random()));
    // Each later row is filter "Up" with no change: zeros, which deflate to nothing.
    for (std::uint32_t y = 1; y < height; ++y) {
        rows.push_back(2);
        rows.insert(rows.end(), row_bytes, 0);
    }
    return Png_from_chunks({Chunk("IHDR", Ihdr_data(width, height, 8, with_alpha ? 6 : 0)),
                            Chunk("IDAT", Deflate(rows)), Chunk("IEND", {})});
}

// Large enough that the program spends a good while writing its JPEG.
const std::vector<std::uint8_t>& Slow_png() {
    static const std::vector<std::uint8_t> png = Noise_png(6000, 6000, 1, 0);
    return png;
}

// `before` with the entry `name` as it now is in `folder`.
Contents With(Contents before, const std::string& name, const fs::path& folder) {
    before[name] = Entry_summary(folder / name);
    return before;
}

// Waits until the program has created its temporary file, which it does once
// the source is decoded; false if it ended first.
bool Wait_for_temporary_file(const fs::path& folder, const Running_program& run) {
    while (Temporary_files(folder).empty()) {
        if (Has_ended(run)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A tmpfs of the given size mounted on a new folder while the test runs.
struct Small_disk {
    Scratch_folder folder;
    bool mounted = false;
    explicit Small_disk(const std::string& size) {
        mounted = mount("tmpfs", folder.path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~Small_disk() {
        if (mounted) umount2(folder.path.c_str(), MNT_DETACH);
    }
};

}  // namespace

TEST(Faults, FullDiskFailsWithoutHarm) {
    Small_disk disk("1m");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
    const fs::path folder = disk.folder.path;
    Write_bytes(folder / "a.png", Striped_png(40, 30));
    Write_bytes(folder / "big.png", Striped_png(3000, 2000));
    Write_bytes(folder / "big.jpg", old_bytes);
    Write_bytes(folder / "c.png", Striped_png(40, 30));
    const Contents before = Folder_contents(folder);

    const Program_result run = Run_whitematte(folder);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.errors, "whitematte: big.jpg: cannot write: No space left on device\n");
    EXPECT_TRUE(Is_jpeg_of_size(folder / "a.jpg", 40, 30));
    EXPECT_EQ(Folder_contents(folder), With(before, "a.jpg", folder));
}

TEST(Faults, FileSizeLimitFailsWithoutHarm) {
    // The program ignores SIGXFSZ itself, whatever it inherits, so the write
    // fails with EFBIG instead of the signal killing it.
    for (const auto disposition : {SIG_DFL, SIG_IGN}) {
        SCOPED_TRACE(disposition == SIG_DFL ? "SIGXFSZ default" : "SIGXFSZ ignored");
        Scratch_folder folder;
        Write_bytes(folder.path / "a.png", Striped_png(40, 30));
        Write_bytes(folder.path / "big.png", Striped_png(3000, 2000));
        Write_bytes(folder.path / "big.jpg", old_bytes);
        Write_bytes(folder.path / "c.png", Striped_png(40, 30));
        const Contents before = Folder_contents(folder.path);
        Run_options options;
        options.in_child = [disposition] {
            const rlimit limit{200000, 200000};
            signal(SIGXFSZ, disposition);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
        };
        Running_program started = Start_whitematte(folder.path, options);
        const Program_result run = Wait_for(started);
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.errors, "whitematte: big.jpg: cannot write: File too large\n");
        EXPECT_TRUE(Is_jpeg_of_size(folder.path / "a.jpg", 40, 30));
        EXPECT_EQ(Folder_contents(folder.path), With(before, "a.jpg", folder.path));
    }
}

namespace {

// Runs the program as a user that permissions apply to: nobody when the
// tests run as root, who ignores them, and otherwise the user running them.
Program_result Run_unprivileged(const fs::path& folder) {
    Run_options options;
    if (geteuid() == 0) {
        const passwd* nobody = getpwnam("nobody");
        if (nobody == nullptr) throw std::runtime_error("there is no user nobody");
        const uid_t uid = nobody->pw_uid;
        const gid_t gid = nobody->pw_gid;
        options.in_child = [uid, gid] {
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(127);
        };
    }
    Running_program started = Start_whitematte(folder, options);
    return Wait_for(started);
}

}  // namespace

TEST(Faults, PermissionsRefusedWithoutHarm) {
    // A folder that may be read but not written: nothing can be created.
    Scratch_folder read_only;
    Write_bytes(read_only.path / "a.png", Striped_png(40, 30));
    Write_bytes(read_only.path / "a.jpg", old_bytes);
    const Contents before = Folder_contents(read_only.path);
    fs::permissions(read_only.path, fs::perms(0555));
    const Program_result refused = Run_unprivileged(read_only.path);
    if (refused.exit_code == 127) GTEST_SKIP() << "the program cannot be run as an unprivileged user here";
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.errors, "whitematte: a.jpg: cannot create a file in this folder: Permission denied\n");
    EXPECT_EQ(Folder_contents(read_only.path), before);

    // A source that may not be read, between two that may.
    Scratch_folder unreadable;
    for (const char* name : {"a.png", "b.png", "c.png"})
        Write_bytes(unreadable.path / name, Striped_png(40, 30));
    fs::permissions(unreadable.path / "b.png", fs::perms::none);
    fs::permissions(unreadable.path, fs::perms::all);
    const Contents unread = Folder_contents(unreadable.path);
    const Program_result stopped = Run_unprivileged(unreadable.path);
    EXPECT_EQ(stopped.exit_code, 1);
    EXPECT_EQ(stopped.output, Expected_block("a.png", "a") + Expected_block("b.png", "b"));
    EXPECT_EQ(stopped.errors, "whitematte: b.png: cannot open: Permission denied\n");
    EXPECT_TRUE(Is_jpeg_of_size(unreadable.path / "a.jpg", 40, 30));
    EXPECT_EQ(Folder_contents(unreadable.path), With(unread, "a.jpg", unreadable.path));
}

TEST(Faults, ReportThatCannotBeWrittenStopsTheRunBeforeItsFile) {
    Scratch_folder folder;
    Write_bytes(folder.path / "a.png", Striped_png(40, 30));
    Run_options options;
    options.in_child = [] {
        const int full = open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, 1) < 0) _exit(127);
    };
    Running_program started = Start_whitematte(folder.path, options);
    const Program_result run = Wait_for(started);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.errors, "whitematte: cannot write to standard output\n");
    EXPECT_EQ(Folder_names(folder.path), std::vector<std::string>{"a.png"});
}

TEST(Faults, ReportPipeWhoseReaderHasExitedStopsTheRun) {
    // As in "whitematte | head -n 6": the reader takes the first block and
    // exits while the first file is being converted.
    Scratch_folder folder;
    Write_bytes(folder.path / "a.png", Slow_png());
    Write_bytes(folder.path / "b.png", Striped_png(40, 30));
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    Run_options options;
    options.in_child = [ends] {
        if (dup2(ends[1], 1) < 0) _exit(127);
        close(ends[0]);
        close(ends[1]);
    };
    Running_program started = Start_whitematte(folder.path, options);
    close(ends[1]);
    const std::string first_block = Expected_block("a.png", "a");
    std::string read_text(first_block.size(), '\0');
    ASSERT_EQ(read(ends[0], read_text.data(), read_text.size()), static_cast<ssize_t>(read_text.size()));
    EXPECT_EQ(read_text, first_block);
    ASSERT_TRUE(Wait_for_temporary_file(folder.path, started));
    close(ends[0]);
    ASSERT_FALSE(Temporary_files(folder.path).empty()) << "a.png was finished before the reader exited";
    const Program_result run = Wait_for(started);
    EXPECT_EQ(run.signal, 0) << strsignal(run.signal);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.errors, "whitematte: cannot write to standard output\n");
    EXPECT_TRUE(Is_jpeg_of_size(folder.path / "a.jpg", 6000, 6000));
    EXPECT_EQ(Folder_names(folder.path), (std::vector<std::string>{"a.jpg", "a.png", "b.png"}));
}

namespace {

constexpr rlim_t memory_limit = 300 << 20;

// Runs the program on `png`, which the limits in `options` must refuse from
// its header, before a failed allocation or the kernel's OOM killer could
// end the run; returns its message.
std::string Refusal_under_memory_limit(const Run_options& options, const std::vector<std::uint8_t>& png) {
    Scratch_folder folder;
    Write_bytes(folder.path / "big.png", png);
    const Contents before = Folder_contents(folder.path);
    Running_program started = Start_whitematte(folder.path, options);
    const Program_result run = Wait_for(started);
    EXPECT_EQ(run.signal, 0) << strsignal(run.signal);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(Folder_contents(folder.path), before);
    return run.errors;
}

// A memory cgroup with a limit, made beneath the test's own (cgroup v2, or
// the memory hierarchy of v1) and removed when it goes out of scope.
// `folder` is empty, and `why_not` says why, if none could be made.
struct Memory_cgroup {
    fs::path folder;
    std::string why_not = "the test runs in no memory cgroup";

    explicit Memory_cgroup(rlim_t bytes) {
        std::ifstream cgroups("/proc/self/cgroup");
        std::string line;
        while (folder.empty() && std::getline(cgroups, line)) {
            // "0::/path" for v2, "4:memory:/path" for v1's memory controller.
            const size_t first = line.find(':');
            const size_t second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            std::istringstream controllers(line.substr(first + 1, second - first - 1));
            const std::string path = line.substr(second + 1);
            std::string controller;
            if (first + 1 == second) Make("/sys/fs/cgroup" + path, "memory.max", bytes);
            while (std::getline(controllers, controller, ','))
                if (controller == "memory") Make("/sys/fs/cgroup/memory" + path, "memory.limit_in_bytes", bytes);
        }
    }
    ~Memory_cgroup() {
        if (!folder.empty()) rmdir(folder.c_str());
    }

    void Make(const fs::path& parent, const std::string& limit_file, rlim_t bytes) {
        if (!fs::exists(parent / "cgroup.procs")) {
            why_not = parent.string() + " is not a mounted cgroup";
            return;
        }
        const fs::path made = parent / ("whitematte-test-" + std::to_string(getpid()));
        if (mkdir(made.c_str(), 0755) != 0) {
            why_not = "cannot make " + made.string() + ": " + std::strerror(errno);
            return;
        }
        std::ofstream limit(made / limit_file);
        limit << bytes;
        limit.close();
        if (!limit) {
            why_not = "cannot set " + (made / limit_file).string() + " (is the memory controller on?)";
            rmdir(made.c_str());
            return;
        }
        folder = made;
    }
};

}  // namespace

// A program built with AddressSanitizer cannot start under these limits.
#ifndef __SANITIZE_ADDRESS__
namespace {

// The megabytes that `message`, a refusal of an image that needs `needs`,
// says the computer allows, or -1 if it is not such a refusal.
long Allowed_megabytes(const std::string& message, const std::string& needs) {
    const std::string head = "whitematte: big.png: the image is " + needs + " of memory, more than the ";
    const std::string tail = " MB this computer allows for one image\n";
    if (message.rfind(head, 0) != 0 || message.size() < head.size() + tail.size() ||
        message.compare(message.size() - tail.size(), tail.size(), tail) != 0)
        return -1;
    const std::string figure = message.substr(head.size(), message.size() - head.size() - tail.size());
    if (figure.empty() || figure.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stol(figure);
}

}  // namespace

TEST(Faults, ImagesBeyondTheProcessMemoryLimitsAreRefused) {
    // What the process has mapped when it checks an image, and a margin for
    // the libraries, come off the limit: an image whose buffer alone would
    // fit is refused from its header, not failed half way for want of memory.
    struct Case {
        rlim_t limit;
        std::vector<std::uint8_t> png;
        const char* needs;
        long most_allowed;  // the limit less the margin of 16 MB
    };
    const Case cases[] = {
        {memory_limit, Striped_png(9000, 9000), "9000 x 9000 pixels and needs 309 MB", 284},
        // The buffer of 4000 x 3000 pixels, 46 MB, would fit in 47 MB.
        {47 << 20, Striped_png(4000, 3000, true), "4000 x 3000 pixels and needs 46 MB", 31},
    };
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        const std::string ulimit = resource == RLIMIT_AS ? "ulimit -v " : "ulimit -d ";
        for (const Case& c : cases) {
            SCOPED_TRACE(ulimit + std::to_string(c.limit >> 10));
            Run_options options;
            options.in_child = [resource, &c] {
                const rlimit limit{c.limit, c.limit};
                if (setrlimit(resource, &limit) != 0) _exit(127);
            };
            const std::string message = Refusal_under_memory_limit(options, c.png);
            const long allowed = Allowed_megabytes(message, c.needs);
            EXPECT_GE(allowed, 0) << message;
            EXPECT_LE(allowed, c.most_allowed) << message;
            // The program itself, its libraries and heap, takes well under
            // 64 MB: Debian's libheif brings its AV1 and HEVC encoders, 22 MB
            // of the 40 MB its libraries map.
            EXPECT_GE(allowed, c.most_allowed - 64) << message;
        }
        // With room for the process and the margin, the image converts.
        SCOPED_TRACE(ulimit + std::to_string(96 << 10));
        Scratch_folder folder;
        Write_bytes(folder.path / "big.png", Striped_png(4000, 3000, true));
        Run_options options;
        options.in_child = [resource] {
            const rlimit limit{96 << 20, 96 << 20};
            if (setrlimit(resource, &limit) != 0) _exit(127);
        };
        Running_program started = Start_whitematte(folder.path, options);
        const Program_result run = Wait_for(started);
        EXPECT_EQ(run.exit_code, 0) << run.errors;
        EXPECT_TRUE(Is_jpeg_of_size(folder.path / "big.jpg", 4000, 3000));
    }
}
#endif

TEST(Faults, ImagesBeyondTheCgroupMemoryLimitAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "making a cgroup needs root";
    const Memory_cgroup cgroup(memory_limit);
    if (cgroup.folder.empty()) GTEST_SKIP() << cgroup.why_not;
    const std::string procs = (cgroup.folder / "cgroup.procs").string();
    Run_options options;
    options.in_child = [procs] {
        // "0" is the process that writes it.
        const int fd = open(procs.c_str(), O_WRONLY);
        if (fd < 0 || write(fd, "0", 1) != 1) _exit(127);
        close(fd);
    };
    // The cgroup's limit is shared with every process in it: nothing of
    // this one's comes off it.
    EXPECT_EQ(Refusal_under_memory_limit(options, Striped_png(9000, 9000)),
              "whitematte: big.png: the image is 9000 x 9000 pixels and needs 309 MB of "
              "memory, more than the 300 MB this computer allows for one image\n");
}

namespace {

// Runs the program with `library` preloaded, in a folder holding `files`.
Program_result Run_preloading(const char* library, const fs::path& folder, const Files& files) {
    for (const auto& [name, bytes] : files) Write_bytes(folder / name, Text(bytes));
    Run_options options;
    options.in_child = [library] {
        // AddressSanitizer's runtime would refuse to come after the preload.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string asan_options = std::string(asan == nullptr ? "" : asan) + ":verify_asan_link_order=0";
        if (setenv("LD_PRELOAD", library, 1) != 0 || setenv("ASAN_OPTIONS", asan_options.c_str(), 1) != 0)
            _exit(127);
    };
    Running_program started = Start_whitematte(folder, options);
    return Wait_for(started);
}

std::string Png_text() {
    const std::vector<std::uint8_t> png = Striped_png(40, 30);
    return {png.begin(), png.end()};
}

}  // namespace

TEST(Faults, FolderThatCannotBeFlushedFailsTheRunOnceItsFilesAreWritten) {
    // Until the folder is flushed, a power cut can lose the new names. The
    // files converted before a failure stay, so they are flushed too.
    const std::string png = Png_text();
    const std::string not_flushed = "whitematte: cannot flush the converted files to disk: Input/output error\n";
    const std::string not_an_image = "not a PNG, JPEG, WebP, GIF, BMP, ICO, TIFF, AVIF, HEIC, JPEG XL or JPEG 2000 image\n";
    const struct {
        const char* what;
        Files files;
        std::string output, errors;
        std::vector<std::string> names;
    } cases[] = {
        {"every file converted", {{"a.png", png}, {"b.png", png}, {"b.jpg", "old"}},
         Expected_block("a.png", "a") + Expected_block("b.png", "b"), not_flushed,
         {"a.jpg", "a.png", "b.jpg", "b.png"}},
        {"a later file fails", {{"a.png", png}, {"b.png", "damaged"}, {"c.png", png}},
         Expected_block("a.png", "a") + Expected_block("b.png", "b"), "whitematte: b.png: " + not_an_image + not_flushed,
         {"a.jpg", "a.png", "b.png", "c.png"}},
        {"nothing converted", {{"a.png", "damaged"}, {"b.png", png}},
         Expected_block("a.png", "a"), "whitematte: a.png: " + not_an_image, {"a.png", "b.png"}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        Scratch_folder folder;
        const Program_result run = Run_preloading(WHITEMATTE_FAIL_FOLDER_SYNC, folder.path, each.files);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.output, each.output);
        EXPECT_EQ(run.errors, each.errors);
        EXPECT_EQ(Folder_names(folder.path), each.names);
    }
}

TEST(Faults, ReplacementIsFlushedBeforeItTakesTheNameAndANewNameIsNot) {
    // With every flush of a file failing, a new name is still written, since
    // the folder's flush at the end writes its data; a replacement must fail
    // before its rename, leaving the old file.
    Scratch_folder folder;
    const std::string png = Png_text();
    const Files files = {{"a.png", png}, {"b.png", png}, {"b.jpg", "old"}, {"c.png", png}};
    const Program_result run = Run_preloading(WHITEMATTE_FAIL_FILE_SYNC, folder.path, files);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.output, Expected_block("a.png", "a") + Expected_block("b.png", "b"));
    EXPECT_EQ(run.errors, "whitematte: b.jpg: cannot write: Input/output error\n");
    EXPECT_TRUE(Is_jpeg_of_size(folder.path / "a.jpg", 40, 30));
    EXPECT_EQ(Read_text(folder.path / "b.jpg"), "old");
    EXPECT_EQ(Folder_names(folder.path), (std::vector<std::string>{"a.jpg", "a.png", "b.jpg", "b.png", "c.png"}));
}

TEST(Faults, SymbolicLinkDestinationsAreReplacedAndTheirTargetsKept) {
    Scratch_folder folder;
    Scratch_folder elsewhere;
    for (const char* name : {"cat.png", "dog.png", "owl.png"})
        Write_bytes(folder.path / name, Striped_png(40, 30));
    Write_bytes(folder.path / "target.jpg", old_bytes);
    Write_bytes(elsewhere.path / "target.jpg", old_bytes);
    fs::create_symlink("target.jpg", folder.path / "cat.jpg");
    fs::create_symlink(elsewhere.path / "target.jpg", folder.path / "dog.jpg");
    fs::create_symlink("nowhere.jpg", folder.path / "owl.jpg");

    const Program_result run = Run_whitematte(folder.path);
    EXPECT_EQ(run.exit_code, 0) << run.errors;
    for (const char* name : {"cat.jpg", "dog.jpg", "owl.jpg"})
        EXPECT_TRUE(Is_jpeg_of_size(folder.path / name, 40, 30)) << name << " is not a new regular file";
    EXPECT_EQ(Read_bytes(folder.path / "target.jpg"), old_bytes);
    EXPECT_EQ(Read_bytes(elsewhere.path / "target.jpg"), old_bytes);
    EXPECT_FALSE(fs::exists(folder.path / "nowhere.jpg"));
}

TEST(Faults, EntriesThatAreNotFilesAreRefusedAtOnce) {
    const std::pair<std::string, std::function<void(const fs::path&)>> kinds[] = {
        {"it is a symbolic link to a file that does not exist",
         [](const fs::path& at) { fs::create_symlink("missing.png", at); }},
        {"Too many levels of symbolic links", [](const fs::path& at) { fs::create_symlink("x.png", at); }},
        // Opening a named pipe for reading would wait for a writer forever.
        {"it is a named pipe, not a file",
         [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }},
        {"it is a socket, not a file",
         [](const fs::path& at) {
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             ASSERT_LT(at.string().size(), sizeof address.sun_path);
             std::strcpy(address.sun_path, at.c_str());
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             close(fd);
         }},
        {"it is a device, not a file", [](const fs::path& at) { fs::create_symlink("/dev/null", at); }},
    };
    for (const auto& [reason, make] : kinds) {
        SCOPED_TRACE(reason);
        Scratch_folder folder;
        make(folder.path / "x.png");
        Write_bytes(folder.path / "y.png", Striped_png(40, 30));
        const Contents before = Folder_contents(folder.path);
        const Program_result run = Run_whitematte(folder.path);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.output, Expected_block("x.png", "x"));
        EXPECT_EQ(run.errors, "whitematte: x.png: cannot open: " + reason + "\n");
        EXPECT_EQ(Folder_contents(folder.path), before);
    }
}

TEST(Faults, SourceThatVanishesBeforeItsTurnStopsTheRun) {
    // b.png is a link to b-target.bin; either of them is removed.
    const std::pair<std::string, std::string> cases[] = {
        {"b.png", "No such file or directory"},
        {"b-target.bin", "it is a symbolic link to a file that does not exist"},
    };
    for (const auto& [removed, reason] : cases) {
        SCOPED_TRACE(removed);
        Scratch_folder folder;
        Write_bytes(folder.path / "a.png", Slow_png());
        Write_bytes(folder.path / "b-target.bin", Striped_png(40, 30));
        fs::create_symlink("b-target.bin", folder.path / "b.png");
        Write_bytes(folder.path / "c.png", Striped_png(40, 30));
        Contents expected = Folder_contents(folder.path);
        expected.erase(removed);
        Running_program started = Start_whitematte(folder.path);
        // The temporary file of a.png means the folder has been listed and
        // b.png's turn has not come: it comes only after a.jpg is renamed.
        ASSERT_TRUE(Wait_for_temporary_file(folder.path, started));
        fs::remove(folder.path / removed);
        ASSERT_FALSE(Temporary_files(folder.path).empty()) << "a.png was finished before b.png vanished";
        const Program_result run = Wait_for(started);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.output, Expected_block("a.png", "a") + Expected_block("b.png", "b"));
        EXPECT_EQ(run.errors, "whitematte: b.png: cannot open: " + reason + "\n");
        EXPECT_TRUE(Is_jpeg_of_size(folder.path / "a.jpg", 6000, 6000));
        EXPECT_EQ(Folder_contents(folder.path), With(expected, "a.jpg", folder.path));
    }
}

TEST(Faults, InterruptionRemovesTheTemporaryFileAndKeepsTheOldOutput) {
    // Every signal that ends a process unless it is handled, but SIGKILL and
    // those of a crash (SIGSEGV, SIGABRT and their kind).
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                                    SIGPROF, SIGPOLL, SIGXCPU, SIGSTKFLT, SIGPWR, SIGRTMIN, SIGRTMIN + 1,
                                    SIGRTMAX}) {
        SCOPED_TRACE(strsignal(signal_number));
        Scratch_folder folder;
        Write_bytes(folder.path / "big.png", Slow_png());
        Write_bytes(folder.path / "big.jpg", old_bytes);
        const Contents before = Folder_contents(folder.path);
        Running_program started = Start_whitematte(folder.path);
        ASSERT_TRUE(Wait_for_temporary_file(folder.path, started));
        kill(started.pid, signal_number);
        const Program_result run = Wait_for(started);
        EXPECT_EQ(run.signal, signal_number) << "exit status " << run.exit_code;
        EXPECT_EQ(run.output, Expected_block("big.png", "big"));
        EXPECT_EQ(run.errors, "");
        EXPECT_EQ(Folder_contents(folder.path), before);
    }
}

TEST(Faults, IgnoredSignalsStayIgnored) {
    // As under nohup (SIGHUP), or in a background job of a script (SIGINT
    // and SIGQUIT): the signal the run was shielded from must not stop it.
    for (const int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal_number));
        Scratch_folder folder;
        Write_bytes(folder.path / "a.png", Slow_png());
        Write_bytes(folder.path / "b.png", Striped_png(40, 30));
        Run_options options;
        options.in_child = [signal_number] { signal(signal_number, SIG_IGN); };
        Running_program started = Start_whitematte(folder.path, options);
        ASSERT_TRUE(Wait_for_temporary_file(folder.path, started));
        kill(started.pid, signal_number);
        const Program_result run = Wait_for(started);
        EXPECT_EQ(run.signal, 0) << strsignal(run.signal);
        EXPECT_EQ(run.exit_code, 0) << run.errors;
        EXPECT_EQ(run.output, Expected_block("a.png", "a") + Expected_block("b.png", "b"));
        EXPECT_TRUE(Is_jpeg_of_size(folder.path / "a.jpg", 6000, 6000));
        EXPECT_TRUE(Is_jpeg_of_size(folder.path / "b.jpg", 40, 30));
        EXPECT_EQ(Folder_names(folder.path), (std::vector<std::string>{"a.jpg", "a.png", "b.jpg", "b.png"}));
    }
}

TEST(Faults, SigkillAtAnyMomentLeavesEachOutputOldOrComplete) {
    const std::vector<std::string> stems = {"p0", "p1", "p2", "p3", "p4", "p5"};
    Scratch_folder reference;
    for (size_t i = 0; i < stems.size(); ++i)
        Write_bytes(reference.path / (stems[i] + ".png"), Noise_png(700, 500, static_cast<unsigned>(i)));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Run_whitematte(reference.path).exit_code, 0);
    const auto run_time = std::chrono::steady_clock::now() - start;
    const Contents complete = Folder_contents(reference.path);

    Scratch_folder folder;
    std::string expected_report;
    for (const std::string& stem : stems) {
        fs::copy_file(reference.path / (stem + ".png"), folder.path / (stem + ".png"));
        expected_report += Expected_block(stem + ".png", stem);
    }
    const std::string old_summary = Bytes_summary(old_bytes);
    std::mt19937 random(11);
    std::uniform_int_distribution<long long> moment(0, std::chrono::nanoseconds(run_time).count());
    int mixed = 0;  // kills that left some outputs new and some old
    for (int attempt = 0; attempt < 30; ++attempt) {
        for (const std::string& stem : stems) Write_bytes(folder.path / (stem + ".jpg"), old_bytes);
        Running_program started = Start_whitematte(folder.path);
        std::this_thread::sleep_for(std::chrono::nanoseconds(moment(random)));
        kill(started.pid, SIGKILL);
        Wait_for(started);
        int new_ones = 0;
        for (const std::string& stem : stems) {
            const std::string jpeg = Entry_summary(folder.path / (stem + ".jpg"));
            new_ones += jpeg == complete.at(stem + ".jpg");
            EXPECT_TRUE(jpeg == old_summary || jpeg == complete.at(stem + ".jpg"))
                << stem << ".jpg after kill " << attempt << " is neither the old file nor a complete one";
        }
        mixed += new_ones > 0 && new_ones < static_cast<int>(stems.size());
    }
    EXPECT_GT(mixed, 0) << "no kill came in the middle of a run";

    // A later run never takes a left-over temporary file for an image.
    const std::vector<std::string> left_over = Temporary_files(folder.path);
    const Program_result run = Run_whitematte(folder.path);
    EXPECT_EQ(run.exit_code, 0) << run.errors;
    EXPECT_EQ(run.output, expected_report);
    Contents expected = complete;
    for (const std::string& name : left_over) expected[name] = Entry_summary(folder.path / name);
    EXPECT_EQ(Folder_contents(folder.path), expected);
}
