// Loaded into the program under test with LD_PRELOAD: fsync fails
// with EIO, as when the disk fails while data are written back, for a
// descriptor of a folder if WHITEMATTE_FAIL_FOLDERS is true and of a regular
// file otherwise. The others are flushed as usual.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

bool Fails(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return false;
    return WHITEMATTE_FAIL_FOLDERS ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
}

// The C library's own `name`, which this file's definition hides.
int Call_next(const char* name, int fd) {
    void* const symbol = dlsym(RTLD_NEXT, name);
    int (*next)(int) = nullptr;
    std::memcpy(&next, &symbol, sizeof next);
    return next(fd);
}

int Sync(const char* name, int fd) {
    if (Fails(fd)) {
        errno = EIO;
        return -1;
    }
    return Call_next(name, fd);
}

}  // namespace

extern "C" int fsync(int fd) { return Sync("fsync", fd); }
