#include "platform/platform.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/console_window.h"
#include "platform/extended_path.h"
#include "platform/utf16.h"

namespace platform {

namespace {

std::wstring Wide(const std::string& utf8) {
    const std::u16string text = Utf16_from_utf8(utf8);
    return std::wstring(text.begin(), text.end());
}

std::string Utf8(const wchar_t* wide) {
    return Utf8_from_utf16(reinterpret_cast<const char16_t*>(wide));
}

// A name of the working folder as the full path that Windows takes as it
// is: as a bare relative name, "nul.png" would be the NUL device and
// "con.png" the console on Windows 10 and earlier, and a long folder's path
// would pass the 260-character limit. A path with a folder in it, which
// only the tests give, is left to Windows to parse.
std::wstring Path_of(const std::string& name) {
    if (name.find_first_of("\\/:") != std::string::npos) return Wide(name);
    const DWORD size = GetCurrentDirectoryW(0, nullptr);
    std::wstring directory(size, L'\0');
    const DWORD length = size == 0 ? 0 : GetCurrentDirectoryW(size, directory.data());
    if (length == 0 || length >= size) return Wide(name);
    directory.resize(length);
    const std::u16string path = Extended_path(std::u16string(directory.begin(), directory.end()),
                                              Utf16_from_utf8(name));
    return std::wstring(path.begin(), path.end());
}

std::string Last_error_text() {
    const DWORD code = GetLastError();
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length > 0 ? Utf8(buffer) : "Windows error " + std::to_string(code);
    LocalFree(buffer);
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The temporary file being written, for the console handler to remove: a
// full path, of at most 32767 characters.
wchar_t pending_temporary[32768];
volatile LONG has_pending_temporary = 0;

// The handler runs on a thread of its own. Held by the main thread while it
// registers and creates the temporary file, and taken by the handler for
// good: the handler then finds no file or one that exists under the name
// registered, never one that the main thread is about to create.
SRWLOCK creating = SRWLOCK_INIT;

// Holds `creating` for a scope.
struct Creating_lock {
    Creating_lock() { AcquireSRWLockExclusive(&creating); }
    Creating_lock(const Creating_lock&) = delete;
    Creating_lock& operator=(const Creating_lock&) = delete;
    ~Creating_lock() { ReleaseSRWLockExclusive(&creating); }
};

BOOL WINAPI On_console_event(DWORD) {
    AcquireSRWLockExclusive(&creating);
    // The file was opened with FILE_SHARE_DELETE, so it can be deleted while
    // the main thread still writes it; it goes when the process ends.
    if (InterlockedCompareExchange(&has_pending_temporary, 0, 0) != 0) DeleteFileW(pending_temporary);
    // Ended here rather than by the default handler, whose exit status is 0
    // under Wine: an interrupted run must not look like a successful one.
    // Nothing is left to flush, since the report is written unbuffered.
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

bool Write_text(DWORD which, std::string_view text) {
    const HANDLE handle = GetStdHandle(which);
    // A process started without standard streams has nowhere to report to.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return true;
    std::string with_crlf;
    for (char c : text) {
        if (c == '\n') with_crlf.push_back('\r');
        with_crlf.push_back(c);
    }
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        // The console shows UTF-16 as it is, whatever its code page.
        const std::u16string wide = Utf16_from_utf8(with_crlf);
        for (size_t at = 0; at < wide.size();) {
            DWORD written = 0;
            size_t piece = std::min<size_t>(wide.size() - at, 8192);
            // A surrogate pair split between two writes would show as two
            // unknown characters.
            if (piece > 1 && wide[at + piece - 1] >= 0xd800 && wide[at + piece - 1] < 0xdc00) --piece;
            if (!WriteConsoleW(handle, wide.data() + at, static_cast<DWORD>(piece), &written, nullptr) ||
                written == 0)
                return false;
            at += written;
        }
        return true;
    }
    for (size_t at = 0; at < with_crlf.size();) {
        DWORD written = 0;
        const DWORD piece = static_cast<DWORD>(std::min<size_t>(with_crlf.size() - at, 1 << 20));
        if (!WriteFile(handle, with_crlf.data() + at, piece, &written, nullptr) || written == 0)
            return false;
        at += written;
    }
    return true;
}

// A C stream over a Windows file handle; closes the handle if that fails.
std::FILE* Stream_of(HANDLE handle, int flags, const char* mode, std::string& reason) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0) {
        reason = Error_text(errno);
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, mode);
    if (stream == nullptr) {
        reason = Error_text(errno);
        _close(fd);
    }
    return stream;
}

// A directory search, closed when it goes out of scope.
struct Directory_search {
    HANDLE handle;
    explicit Directory_search(HANDLE search) : handle(search) {}
    Directory_search(const Directory_search&) = delete;
    Directory_search& operator=(const Directory_search&) = delete;
    ~Directory_search() {
        if (handle != INVALID_HANDLE_VALUE) FindClose(handle);
    }
};

bool Is_directory(const std::wstring& name) {
    const DWORD attributes = GetFileAttributesW(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

void Prepare_process() { SetConsoleCtrlHandler(On_console_event, TRUE); }

void Keep_window_open() {
    const auto is_console = [](DWORD which) {
        DWORD mode = 0;
        const HANDLE handle = GetStdHandle(which);
        return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
    };
    DWORD processes[2];
    Console_state console;
    console.processes = GetConsoleProcessList(processes, 2);
    console.input = is_console(STD_INPUT_HANDLE);
    console.output = is_console(STD_OUTPUT_HANDLE);
    console.error = is_console(STD_ERROR_HANDLE);
    if (!Should_keep_window_open(console)) return;
    Write_error("Press any key to close this window.\n");
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    FlushConsoleInputBuffer(input);
    INPUT_RECORD record;
    DWORD read = 0;
    while (ReadConsoleInputW(input, &record, 1, &read) && read == 1)
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
}

std::vector<std::string> List_directory() {
    std::vector<std::string> names;
    WIN32_FIND_DATAW entry;
    const Directory_search search{FindFirstFileExW(L"*", FindExInfoBasic, &entry,
                                                   FindExSearchNameMatch, nullptr,
                                                   FIND_FIRST_EX_LARGE_FETCH)};
    if (search.handle == INVALID_HANDLE_VALUE) return names;
    do {
        if (std::wcscmp(entry.cFileName, L".") != 0 && std::wcscmp(entry.cFileName, L"..") != 0)
            names.push_back(Utf8(entry.cFileName));
    } while (FindNextFileW(search.handle, &entry));
    // A listing that broke off part way is no listing at all.
    if (GetLastError() != ERROR_NO_MORE_FILES) names.clear();
    return names;
}

bool Write_output(std::string_view text) { return Write_text(STD_OUTPUT_HANDLE, text); }

bool Write_error(std::string_view text) { return Write_text(STD_ERROR_HANDLE, text); }

std::string Name_key(const std::string& name) {
    std::wstring key = Wide(name);
    // CharUpperBuffW folds case as file names are compared: without the
    // user's language (no Turkish dotted I), one UTF-16 unit at a time.
    CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
    return Utf8(key.c_str());
}

std::FILE* Open_for_reading(const std::string& name, std::string& reason) {
    const std::wstring wide = Path_of(name);
    if (Is_directory(wide)) {
        reason = "it is a directory";
        return nullptr;
    }
    const HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        reason = Last_error_text();
        return nullptr;
    }
    return Stream_of(handle, _O_RDONLY, "rb", reason);
}

Temporary_file Create_temporary_file(std::string& reason) {
    static unsigned counter = 0;
    Temporary_file file;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = ".whitematte-" + std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(counter++) + ".tmp";
        const std::wstring wide = Path_of(name);
        HANDLE handle = INVALID_HANDLE_VALUE;
        {
            const Creating_lock lock;
            wcsncpy(pending_temporary, wide.c_str(), 32767);
            InterlockedExchange(&has_pending_temporary, 1);
            handle = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        }
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            InterlockedExchange(&has_pending_temporary, 0);
            if (code == ERROR_FILE_EXISTS) continue;
            SetLastError(code);
            reason = Last_error_text();
            return file;
        }
        file.name = name;
        file.stream = Stream_of(handle, _O_WRONLY, "wb", reason);
        if (file.stream == nullptr) Discard_temporary_file(file);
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
    // The creation time too, which Explorer shows as "Date created"; the
    // last access time (nullptr) stays the JPEG's own.
    WIN32_FILE_ATTRIBUTE_DATA status{};
    if (GetFileAttributesExW(Path_of(source).c_str(), GetFileExInfoStandard, &status))
        SetFileTime(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file.stream))), &status.ftCreationTime,
                    nullptr, &status.ftLastWriteTime);
    return true;
}

bool Commit_temporary_file(Temporary_file& file, const std::string& destination,
                           std::string& reason) {
    std::FILE* stream = file.stream;
    file.stream = nullptr;
    const std::wstring target = Path_of(destination);
    // Anything but a clear "no such file" counts as a replacement: flushing
    // one file too many costs time, flushing one too few can cost the file.
    const DWORD lookup = GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES ? 0 : GetLastError();
    const bool replacing = lookup != ERROR_FILE_NOT_FOUND && lookup != ERROR_PATH_NOT_FOUND;
    bool flushed = std::fflush(stream) == 0;
    if (!flushed) reason = Error_text(errno);
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (flushed && replacing && !FlushFileBuffers(handle)) {
        reason = Last_error_text();
        flushed = false;
    }
    if (std::fclose(stream) != 0 && flushed) {
        reason = Error_text(errno);
        flushed = false;
    }
    if (!flushed) return false;
    if (Is_directory(target)) {
        reason = "a folder of that name is in the way";
        return false;
    }
    if (!MoveFileExW(Path_of(file.name).c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        reason = Last_error_text();
        return false;
    }
    InterlockedExchange(&has_pending_temporary, 0);
    file.name.clear();
    return true;
}

bool Make_folder_durable(std::string&) {
    // Nothing to do: Windows documents no flush of one folder's entries
    // (FlushFileBuffers takes a file, or with administrator rights a whole
    // volume), and NTFS writes each rename to its log.
    return true;
}

void Discard_temporary_file(Temporary_file& file) {
    if (file.stream != nullptr) std::fclose(file.stream);
    file.stream = nullptr;
    if (file.name.empty()) return;
    DeleteFileW(Path_of(file.name).c_str());
    file.name.clear();
    InterlockedExchange(&has_pending_temporary, 0);
}

namespace {

// Buffers from this size up come straight from the system, so that they go
// back to it when released and their ends can be given back before that.
constexpr std::size_t smallest_mapped = std::size_t{4} << 20;

std::uintptr_t Page_end(std::uintptr_t address) {
    static const std::uintptr_t page = [] {
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        return static_cast<std::uintptr_t>(info.dwPageSize);
    }();
    return (address + page - 1) & ~(page - 1);
}

}  // namespace

namespace {

// A kept buffer: a reservation of `reserved` bytes at `memory`, whose first
// `committed` bytes are committed.
struct Kept {
    void* memory = nullptr;
    std::size_t reserved = 0;
    std::size_t committed = 0;
};

// Buffers given back are kept, committed, for the next images: pages
// already touched cost no page fault and no clearing by the system, and
// Windows can still page them out if it needs the memory. Two, as a PNG
// holds its file and its rows at once. Every buffer is written before it is
// read, so no pixel of one image reaches another's JPEG.
Kept kept[2];

// The reservation at `base`, and the committed pages at its start.
Kept Region(void* base) {
    Kept region{base};
    auto* at = static_cast<std::uint8_t*>(base);
    MEMORY_BASIC_INFORMATION info{};
    bool committing = true;
    while (VirtualQuery(at + region.reserved, &info, sizeof info) == sizeof info && info.AllocationBase == base) {
        committing = committing && info.State == MEM_COMMIT;
        if (committing) region.committed += info.RegionSize;
        region.reserved += info.RegionSize;
    }
    return region;
}

void Release_kept() {
    for (Kept& each : kept) {
        if (each.memory != nullptr) VirtualFree(each.memory, 0, MEM_RELEASE);
        each = Kept{};
    }
}

// A kept buffer with at least `size` bytes committed, or nullptr if none
// can have them: the smallest that has them already, or else the one with
// the most committed, if its reservation holds `size`. What lies beyond
// `size` stays committed, for a larger image after this one.
void* Take_kept(std::size_t size) {
    Kept *fitting = nullptr, *growing = nullptr;
    for (Kept& each : kept) {
        if (each.memory == nullptr || each.reserved < size) continue;
        if (each.committed >= size && (fitting == nullptr || each.committed < fitting->committed)) fitting = &each;
        if (growing == nullptr || each.committed > growing->committed) growing = &each;
    }
    Kept* best = fitting != nullptr ? fitting : growing;
    if (best == nullptr) return nullptr;
    const Kept taken = std::exchange(*best, Kept{});
    auto* memory = static_cast<std::uint8_t*>(taken.memory);
    if (taken.committed < size &&
        VirtualAlloc(memory + taken.committed, size - taken.committed, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
        VirtualFree(memory, 0, MEM_RELEASE);
        return nullptr;
    }
    return memory;
}

void Keep(void* memory) {
    const Kept region = Region(memory);
    Kept* slot = &kept[0];
    for (Kept& each : kept)
        if (each.committed < slot->committed) slot = &each;
    if (slot->memory != nullptr && slot->committed >= region.committed) {
        VirtualFree(memory, 0, MEM_RELEASE);
        return;
    }
    if (slot->memory != nullptr) VirtualFree(slot->memory, 0, MEM_RELEASE);
    *slot = region;
}

std::uint64_t Kept_bytes() {
    std::uint64_t bytes = 0;
    for (const Kept& each : kept) bytes += each.reserved;
    return bytes;
}

}  // namespace

void* Allocate_large(std::size_t bytes) {
    if (bytes < smallest_mapped) return std::malloc(bytes);
    const std::size_t size = Page_end(bytes);
    if (size < bytes) return nullptr;
    if (void* reused = Take_kept(size)) return reused;
    // No kept buffer is held beside a new one.
    Release_kept();
    // A 64-bit process has address space to spare: twice the size is
    // reserved, so that a larger image later can grow the buffer in place.
    if (sizeof(void*) == 8 && size <= std::numeric_limits<std::size_t>::max() / 2)
        if (void* reserved = VirtualAlloc(nullptr, 2 * size, MEM_RESERVE, PAGE_READWRITE)) {
            if (VirtualAlloc(reserved, size, MEM_COMMIT, PAGE_READWRITE) != nullptr) return reserved;
            VirtualFree(reserved, 0, MEM_RELEASE);
        }
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void Release_large(void* memory, std::size_t bytes) {
    if (bytes < smallest_mapped)
        std::free(memory);
    else if (memory != nullptr)
        Keep(memory);
}

std::size_t Shrink_large(void* memory, std::size_t bytes, std::size_t new_bytes) {
    // A buffer from malloc stays whole, and one from VirtualAlloc stays one,
    // as Release_large tells them apart by their size.
    if (bytes < smallest_mapped || new_bytes < smallest_mapped || new_bytes > bytes) return bytes;
    const auto start = reinterpret_cast<std::uintptr_t>(memory);
    const std::uintptr_t keep = Page_end(start + new_bytes), end = Page_end(start + bytes);
    // Decommitted pages go back to the system; releasing the buffer frees
    // the whole of its reservation.
    if (keep < end) VirtualFree(reinterpret_cast<void*>(keep), end - keep, MEM_DECOMMIT);
    return new_bytes;
}

bool Seek(std::FILE* file, std::int64_t offset, bool from_end) {
    return _fseeki64(file, offset, from_end ? SEEK_END : SEEK_SET) == 0;
}

std::int64_t Position(std::FILE* file) { return _ftelli64(file); }

// An empty value removes the variable.
void Set_environment(const char* name, const char* value) { _putenv_s(name, value ? value : ""); }

Quiet_standard_error::Quiet_standard_error() {
    std::fflush(stderr);
    const int null = _open("NUL", _O_WRONLY);
    if (null < 0) return;
    saved = _dup(2);
    if (saved >= 0 && _dup2(null, 2) != 0) {
        _close(saved);
        saved = -1;
    }
    _close(null);
}

Quiet_standard_error::~Quiet_standard_error() {
    if (saved < 0) return;
    std::fflush(stderr);
    _dup2(saved, 2);
    _close(saved);
}

std::uint64_t Physical_memory() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

// A job object's memory limit is not looked at.
std::uint64_t Process_memory_limit() {
    // The C runtime, the libraries' buffers and tables, and the stdio
    // buffers: a few megabytes, with room to spare.
    constexpr std::uint64_t margin = std::uint64_t{64} << 20;
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return std::numeric_limits<std::uint64_t>::max();
    // Kept buffers are given back before a new one is reserved.
    const std::uint64_t free = status.ullAvailVirtual + Kept_bytes();
    return free > margin ? free - margin : 0;
}

std::string Error_text(int error_number) { return std::strerror(error_number); }

}  // namespace platform
