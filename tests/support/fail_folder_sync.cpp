// Loaded into the program under test with LD_PRELOAD: fsync of a folder fails
// with EIO, as when the disk fails while the folder is written back. Files
// are flushed as usual.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

extern "C" int fsync(int fd) {
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        errno = EIO;
        return -1;
    }
    void* const symbol = dlsym(RTLD_NEXT, "fsync");
    int (*real_fsync)(int) = nullptr;
    std::memcpy(&real_fsync, &symbol, sizeof real_fsync);
    return real_fsync(fd);
}
