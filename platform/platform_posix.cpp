#include "platform/platform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "platform/mountinfo.h"

// A 32-bit build must have 64-bit offsets and inode numbers, or readdir
// gives up on file systems that use such values (the build defines
// _FILE_OFFSET_BITS=64 for it).
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8);

namespace platform {

namespace {

constexpr std::size_t huge_page = std::size_t{1} << 21;
// Buffers from this size up are mapped, in huge pages: below it a huge page
// would cost more to clear than it saves in faults.
constexpr std::size_t smallest_mapped = std::size_t{4} << 20;

std::size_t Mapped_size(std::size_t bytes) { return (bytes + huge_page - 1) & ~(huge_page - 1); }

// The temporary file being written, if any, for the signal handler to remove.
// A fixed buffer, since the handler may only do async-signal-safe work.
char pending_temporary[64];
std::atomic<bool> has_pending_temporary{false};

void Set_disposition(int signal_number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

void On_interrupt(int signal_number) {
    if (has_pending_temporary.load()) unlink(pending_temporary);
    // Die by the same signal, so the parent sees how the run ended.
    Set_disposition(signal_number, SIG_DFL);
    raise(signal_number);
}

bool Write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t written = write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// A file descriptor, closed when it goes out of scope.
struct Descriptor {
    int fd;
    explicit Descriptor(int opened) : fd(opened) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

// Why an entry that is not a regular file cannot be converted.
std::string Not_a_file(mode_t mode) {
    if (S_ISDIR(mode)) return "it is a directory";
    if (S_ISFIFO(mode)) return "it is a named pipe, not a file";
    if (S_ISSOCK(mode)) return "it is a socket, not a file";
    return "it is a device, not a file";
}

// Why `name`, which the listing showed, could not be opened. errno's own text
// misleads for two kinds of entry: a link to nothing ("No such file or
// directory") and a socket ("No such device or address").
std::string Open_failure(const std::string& name, int error) {
    struct stat status {};
    if (error == ENOENT && lstat(name.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
        return "it is a symbolic link to a file that does not exist";
    if (error == ENXIO && stat(name.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
        return Not_a_file(status.st_mode);
    return Error_text(error);
}

}  // namespace

void Prepare_process() {
    // Every signal that ends the process by default, so that none leaves the
    // temporary file behind; SIGPIPE and SIGXFSZ are ignored below. Those of
    // a crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS) keep
    // their default action: after a fault in the program nothing in it is
    // to be trusted, and the core dump is what tells what happened.
    std::vector<int> ending = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1,
                               SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};
#ifdef __linux__
    ending.insert(ending.end(), {SIGPOLL, SIGSTKFLT, SIGPWR});
#endif
#ifdef SIGRTMIN
    for (int real_time = SIGRTMIN; real_time <= SIGRTMAX; ++real_time) ending.push_back(real_time);
#endif
    for (const int signal_number : ending) {
        // A signal the run was started shielded from, as under nohup or in a
        // script's background job, stays ignored.
        struct sigaction inherited {};
        if (sigaction(signal_number, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN)
            Set_disposition(signal_number, On_interrupt);
    }
    // Past a file-size limit, or with the reader of the report gone, a write
    // should fail (EFBIG, EPIPE) and be reported, not kill the process with
    // the temporary file left behind.
    Set_disposition(SIGXFSZ, SIG_IGN);
    Set_disposition(SIGPIPE, SIG_IGN);
#ifdef __GLIBC__
    // Blocks under the size of a mapped buffer come from glibc's heap, which
    // keeps what they free for the next file's, and gives back what lies
    // free at its top beyond twice that. Fixed thresholds: glibc would
    // otherwise raise them to the largest block freed.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(smallest_mapped));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * smallest_mapped));
#endif
}

// A terminal outlives the program, so there is no window to keep open.
void Keep_window_open() {}

std::vector<std::string> List_directory() {
    std::vector<std::string> names;
    const std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir("."), closedir);
    if (directory == nullptr) return names;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(directory.get());
        if (entry == nullptr) {
            // A listing that broke off part way is no listing at all.
            if (errno != 0) names.clear();
            break;
        }
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

bool Write_output(std::string_view text) { return Write_all(STDOUT_FILENO, text); }

bool Write_error(std::string_view text) { return Write_all(STDERR_FILENO, text); }

std::string Name_key(const std::string& name) { return name; }

std::FILE* Open_for_reading(const std::string& name, std::string& reason) {
    // O_NONBLOCK, or opening a named pipe would wait for a writer, forever;
    // O_NOCTTY, or a terminal could become the controlling terminal.
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        reason = Open_failure(name, errno);
        return nullptr;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        reason = Error_text(errno);
    } else if (!S_ISREG(status.st_mode)) {
        reason = Not_a_file(status.st_mode);
    } else if (fcntl(fd, F_SETFL, 0) != 0) {  // reads of the file block as usual
        reason = Error_text(errno);
    } else if (std::FILE* stream = fdopen(fd, "rb")) {
        return stream;
    } else {
        reason = Error_text(errno);
    }
    close(fd);
    return nullptr;
}

Temporary_file Create_temporary_file(std::string& reason) {
    static unsigned counter = 0;
    Temporary_file file;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = ".whitematte-" + std::to_string(getpid()) + "-" +
                           std::to_string(counter++) + ".tmp";
        // Registered before it exists, so that no signal can leave it behind.
        std::strncpy(pending_temporary, name.c_str(), sizeof pending_temporary - 1);
        has_pending_temporary.store(true);
        // Mode 0666 lets the umask decide, as for any file a program creates.
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            has_pending_temporary.store(false);
            if (errno == EEXIST) continue;
            reason = Error_text(errno);
            return file;
        }
        file.stream = fdopen(fd, "wb");
        file.name = name;
        if (file.stream == nullptr) {
            reason = Error_text(errno);
            close(fd);
            Discard_temporary_file(file);
        }
        return file;
    }
    reason = "could not find a free temporary file name";
    return file;
}

bool Copy_file_times(const std::string& source, Temporary_file& file, std::string& reason) {
    if (std::fflush(file.stream) != 0) {
        reason = Error_text(errno);
        return false;
    }
    // The access time stays the JPEG's own: the source's has just been set
    // by this run's reading of it, where the file system keeps one.
    struct stat status {};
    if (stat(source.c_str(), &status) == 0) {
        const timespec times[2] = {{0, UTIME_OMIT}, status.st_mtim};
        futimens(fileno(file.stream), times);
    }
    return true;
}

bool Commit_temporary_file(Temporary_file& file, const std::string& destination,
                           std::string& reason) {
    std::FILE* stream = file.stream;
    file.stream = nullptr;
    // Anything but a clear "no such file" counts as a replacement: flushing
    // one file too many costs time, flushing one too few can cost the file.
    struct stat existing {};
    const bool replacing = lstat(destination.c_str(), &existing) == 0 || errno != ENOENT;
    bool flushed = std::fflush(stream) == 0 && (!replacing || fsync(fileno(stream)) == 0);
    if (!flushed) reason = Error_text(errno);
    if (std::fclose(stream) != 0 && flushed) {
        reason = Error_text(errno);
        flushed = false;
    }
    if (!flushed) return false;
    if (std::rename(file.name.c_str(), destination.c_str()) != 0) {
        reason = Error_text(errno);
        return false;
    }
    has_pending_temporary.store(false);
    file.name.clear();
    return true;
}

bool Make_folder_durable(std::string& reason) {
    // The folder's own flush, not syncfs: syncfs would also write whatever
    // else is waiting on the file system, other programs' files included (a
    // folder just copied or downloaded), at a cost that has nothing to do
    // with this run. The new names reach the disk here; the data of the files
    // that took them follow as the system writes them back.
    const Descriptor folder(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0 || fsync(folder.fd) != 0) {
        reason = Error_text(errno);
        return false;
    }
    return true;
}

void Discard_temporary_file(Temporary_file& file) {
    if (file.stream != nullptr) std::fclose(file.stream);
    file.stream = nullptr;
    if (file.name.empty()) return;
    unlink(file.name.c_str());
    file.name.clear();
    has_pending_temporary.store(false);
}

namespace {

// A kept buffer: a mapping of `size` bytes that the process has given back.
struct Kept {
    void* memory = nullptr;
    std::size_t size = 0;
};

// Buffers given back are kept for the next images, which are often of like
// sizes: pages already touched cost no page fault and no clearing by the
// kernel. The kernel may take their pages back whenever it needs memory
// (MADV_FREE), so a kept buffer holds nothing that another program or a
// limit needs. Two, as a PNG holds its file and its rows at once. Every
// buffer is written before it is read, so no pixel of one image reaches
// another's JPEG.
Kept kept[2];

// Maps `size` bytes, a multiple of the huge page, on a huge-page boundary.
void* Map_aligned(std::size_t size) {
    // Map one huge page more than needed, then unmap the ends.
    void* mapped = mmap(nullptr, size + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + huge_page - 1) & ~std::uintptr_t{huge_page - 1};
    if (aligned > start) munmap(mapped, aligned - start);
    if (aligned + size < start + size + huge_page)
        munmap(reinterpret_cast<void*>(aligned + size), start + huge_page - aligned);
    // Only a hint: where huge pages are off, the buffer works as it is.
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void Unmap_kept() {
    for (Kept& each : kept) {
        if (each.memory != nullptr) munmap(each.memory, each.size);
        each = Kept{};
    }
}

// A kept buffer made `size` bytes long, or nullptr if none is kept: the
// smallest that is long enough, with its end given back, or else the
// largest, moved to the start of a fresh mapping of that size.
void* Take_kept(std::size_t size) {
    Kept *fitting = nullptr, *largest = nullptr;
    for (Kept& each : kept) {
        if (each.memory == nullptr) continue;
        if (each.size >= size && (fitting == nullptr || each.size < fitting->size)) fitting = &each;
        if (largest == nullptr || each.size > largest->size) largest = &each;
    }
    Kept* best = fitting != nullptr ? fitting : largest;
    if (best == nullptr) return nullptr;
    const Kept taken = std::exchange(*best, Kept{});
    auto* memory = static_cast<std::uint8_t*>(taken.memory);
    if (taken.size >= size) {
        if (taken.size > size) munmap(memory + size, taken.size - size);
        return memory;
    }
    void* grown = Map_aligned(size);
    if (grown != nullptr &&
        mremap(memory, taken.size, taken.size, MREMAP_MAYMOVE | MREMAP_FIXED, grown) != MAP_FAILED)
        return grown;
    munmap(memory, taken.size);
    if (grown != nullptr) munmap(grown, size);
    return nullptr;
}

void Keep(void* memory, std::size_t size) {
    Kept* slot = &kept[0];
    for (Kept& each : kept)
        if (each.size < slot->size) slot = &each;
    if (slot->size >= size || madvise(memory, size, MADV_FREE) != 0) {
        munmap(memory, size);
        return;
    }
    if (slot->memory != nullptr) munmap(slot->memory, slot->size);
    *slot = Kept{memory, size};
}

std::uint64_t Kept_bytes() {
    std::uint64_t bytes = 0;
    for (const Kept& each : kept) bytes += each.size;
    return bytes;
}

}  // namespace

void* Allocate_large(std::size_t bytes) {
    if (bytes < smallest_mapped) return std::malloc(bytes);
    const std::size_t size = Mapped_size(bytes);
    if (size < bytes) return nullptr;
    if (void* reused = Take_kept(size)) return reused;
    void* memory = Map_aligned(size);
    if (memory != nullptr) return memory;
    // An address-space limit counts the kept buffers too.
    Unmap_kept();
    return Map_aligned(size);
}

std::size_t Shrink_large(void* memory, std::size_t bytes, std::size_t new_bytes) {
    // A buffer from malloc stays whole, and one that was mapped stays mapped,
    // as Release_large tells them apart by their size.
    if (bytes < smallest_mapped || new_bytes < smallest_mapped || new_bytes > bytes) return bytes;
    const std::size_t keep = Mapped_size(new_bytes);
    if (keep < Mapped_size(bytes)) munmap(static_cast<std::uint8_t*>(memory) + keep, Mapped_size(bytes) - keep);
    return new_bytes;
}

void Release_large(void* memory, std::size_t bytes) {
    if (bytes < smallest_mapped)
        std::free(memory);
    else if (memory != nullptr)
        Keep(memory, Mapped_size(bytes));
}

namespace {

constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();

bool Has_item(const std::string& list, const std::string& item) {
    std::istringstream items(list);
    for (std::string each; std::getline(items, each, ',');)
        if (each == item) return true;
    return false;
}

// The figure in a cgroup's memory limit file; none for "max" or no such file.
std::uint64_t Limit_in(const std::string& file) {
    std::ifstream in(file);
    std::uint64_t bytes = 0;
    return in >> bytes ? bytes : no_limit;
}

// The least limit that `file` gives for the cgroup `path` and its ancestors,
// in a hierarchy whose cgroup `root` is mounted at `mount_point`.
std::uint64_t Limit_along(const std::string& root, const std::string& mount_point, std::string path,
                          const std::string& file) {
    if (root != "/") {
        // Outside a cgroup namespace, the path still begins with the root.
        if (path.compare(0, root.size(), root) != 0 || (path.size() > root.size() && path[root.size()] != '/'))
            return no_limit;
        path.erase(0, root.size());
    }
    std::uint64_t limit = no_limit;
    for (;;) {
        limit = std::min(limit, Limit_in(mount_point + path + "/" + file));
        const std::size_t slash = path.rfind('/');
        if (path == "/" || slash == std::string::npos) return limit;
        path.erase(slash);
    }
}

// The memory limit of this process's cgroup (v2 memory.max, or the v1
// memory controller's memory.limit_in_bytes), as in a container.
std::uint64_t Cgroup_memory_limit() {
    // Lines "0::/path" (v2) and "4:memory:/path" (v1, perhaps among others).
    std::string v2_path, v1_path;
    std::ifstream cgroups("/proc/self/cgroup");
    for (std::string line; std::getline(cgroups, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty())
            v2_path = line.substr(second + 1);
        else if (Has_item(controllers, "memory"))
            v1_path = line.substr(second + 1);
    }
    std::uint64_t limit = no_limit;
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        const Mount mount = Parse_mount(line);
        if (mount.type == "cgroup2" && !v2_path.empty())
            limit = std::min(limit, Limit_along(mount.root, mount.mount_point, v2_path, "memory.max"));
        else if (mount.type == "cgroup" && !v1_path.empty() && Has_item(mount.options, "memory"))
            limit = std::min(limit, Limit_along(mount.root, mount.mount_point, v1_path,
                                                "memory.limit_in_bytes"));
    }
    return limit;
}

// `field` with each "\ooo" (three octal digits) turned into its byte.
std::string Unescaped(const std::string& field) {
    std::string text;
    for (std::size_t at = 0; at < field.size(); ++at) {
        const auto octal = [&](std::size_t i, char highest) {
            return at + i < field.size() && field[at + i] >= '0' && field[at + i] <= highest;
        };
        if (field[at] == '\\' && octal(1, '3') && octal(2, '7') && octal(3, '7')) {
            text.push_back(static_cast<char>((field[at + 1] - '0') << 6 | (field[at + 2] - '0') << 3 |
                                             (field[at + 3] - '0')));
            at += 3;
        } else {
            text.push_back(field[at]);
        }
    }
    return text;
}

}  // namespace

Mount Parse_mount(const std::string& line) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point, field, source;
    Mount mount;
    fields >> id >> parent >> device >> root >> mount_point;
    while (fields >> field && field != "-") {}
    fields >> mount.type >> source >> mount.options;
    mount.root = Unescaped(root);
    mount.mount_point = Unescaped(mount_point);
    return mount;
}

namespace {

// Bytes of a "kB" figure in /proc/self/status ("VmSize:", "VmData:"), 0 if
// it cannot be read.
std::uint64_t Status_bytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, field.size(), field) == 0) {
            std::uint64_t kilobytes = 0;
            std::istringstream(line.substr(field.size())) >> kilobytes;
            return kilobytes << 10;
        }
    return 0;
}

}  // namespace

std::uint64_t Process_memory_limit() {
    // Found once, not for every image: the cgroup's limit is set before a run
    // starts.
    static const std::uint64_t cgroup_limit = Cgroup_memory_limit();
    // What a conversion allocates besides the buffers that the size check
    // counts: libjpeg's and libpng's working memory, the stdio buffers and the
    // huge page that aligning a raster maps for a moment. Under 3 MB even
    // for an image 65500 pixels wide; the rest is room to spare.
    constexpr std::uint64_t margin = std::uint64_t{16} << 20;
    std::uint64_t limit = cgroup_limit;
    // The address-space limit counts every mapping, the data limit the
    // writable private ones, so what the process holds already, its
    // libraries and heap, comes off each.
    const std::pair<int, const char*> resources[] = {{RLIMIT_AS, "VmSize:"}, {RLIMIT_DATA, "VmData:"}};
    for (const auto& [resource, used] : resources) {
        rlimit set{};
        if (getrlimit(resource, &set) != 0 || set.rlim_cur == RLIM_INFINITY) continue;
        // Kept buffers are given back before a new one is mapped.
        const std::uint64_t taken = std::max(Status_bytes(used), Kept_bytes()) - Kept_bytes() + margin;
        limit = std::min<std::uint64_t>(limit, set.rlim_cur > taken ? set.rlim_cur - taken : 0);
    }
    return limit;
}

bool Seek(std::FILE* file, std::int64_t offset, bool from_end) {
    return fseeko(file, static_cast<off_t>(offset), from_end ? SEEK_END : SEEK_SET) == 0;
}

std::int64_t Position(std::FILE* file) { return ftello(file); }

void Set_environment(const char* name, const char* value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

Quiet_standard_error::Quiet_standard_error() {
    std::fflush(stderr);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    saved = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved >= 0 && dup2(null, 2) < 0) {
        close(saved);
        saved = -1;
    }
    close(null);
}

Quiet_standard_error::~Quiet_standard_error() {
    if (saved < 0) return;
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
}

void* Library_function(const char* soname, const char* function) {
    // dlopen keeps one handle for each library, however often it is opened.
    void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    return library == nullptr ? nullptr : dlsym(library, function);
}

std::uint64_t Physical_memory() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::string Error_text(int error_number) { return std::strerror(error_number); }

}  // namespace platform
