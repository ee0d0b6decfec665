// Operating-system services behind one interface: a POSIX and a Windows
// implementation. File names are UTF-8 text on Windows and the file system's
// own bytes elsewhere; each implementation converts at this boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Called once at start: sets up the console and the signal handling that
// removes an unfinished output file when the process is interrupted.
void Prepare_process();

// Called once at the end. On Windows, where the run has a console window of
// its own (see console_window.h), asks for a key before the window closes,
// so that a double-clicked run's report stays readable; elsewhere nothing.
void Keep_window_open();

// The names of the entries of the working directory, "." and ".." excluded,
// in the order the system yields them. Empty if the directory cannot be listed.
std::vector<std::string> List_directory();

// Writes text to standard output or standard error, turning "\n" into the
// platform's line end. Returns false if the text could not be written in full.
bool Write_output(std::string_view text);
bool Write_error(std::string_view text);

// A key that two file names share if they may name one file: the name itself
// on POSIX; on Windows, which finds a name whatever its letter case, the name
// in capitals, even where a folder lists names that differ only in case (a
// share from a Linux server).
std::string Name_key(const std::string& name);

// Opens a file for reading. On failure returns nullptr and sets `reason`
// to a description of the cause ("No such file or directory").
std::FILE* Open_for_reading(const std::string& name, std::string& reason);

// A new file in the working directory whose name begins with ".", so that no
// run ever selects it. It removes itself when it goes out of scope, unless it
// has been committed. On failure to create, `stream` is nullptr.
struct Temporary_file;
void Discard_temporary_file(Temporary_file& file);
struct Temporary_file {
    std::string name;
    std::FILE* stream = nullptr;

    Temporary_file() = default;
    Temporary_file(Temporary_file&& other) noexcept
        : name(std::exchange(other.name, {})), stream(std::exchange(other.stream, nullptr)) {}
    Temporary_file& operator=(Temporary_file&&) = delete;
    ~Temporary_file() { Discard_temporary_file(*this); }
};
// `reason` says why, if the file could not be created.
Temporary_file Create_temporary_file(std::string& reason);

// Gives the temporary file the modification time of the file `source` (on
// Windows its creation time too), so that a JPEG bears its picture's date.
// It first writes out what the stream holds, as a later write would set the
// time anew. Times that cannot be read or set are left as they are; returns
// false, with `reason` set, only if writing out fails.
bool Copy_file_times(const std::string& source, Temporary_file& file, std::string& reason);

// Closes the temporary file and renames it over `destination`. If
// `destination` exists, the file is first flushed to stable storage, so that
// even a power cut leaves that name on the old file or the complete new one;
// a new name puts nothing of the user's at risk and is left to
// Make_folder_durable. Returns false, with `reason` set, if any step fails;
// the temporary file, if not yet renamed, is then removed when it goes out of
// scope.
bool Commit_temporary_file(Temporary_file& file, const std::string& destination,
                           std::string& reason);

// Flushes what the run wrote into the working folder, its new names and on
// Linux their data too, to stable storage. Called once at the end of a run:
// two flushes for every file would take longer than converting a small image.
// Returns false, with `reason` set, if it fails.
bool Make_folder_durable(std::string& reason);

// Memory for a pixel buffer. A large one comes from the system, on Linux in
// huge pages where the kernel allows: a fresh raster in small pages costs
// more in page faults than the compositing does. Released, it is kept for
// the next large buffer, whose pages are then touched already (on Linux
// the kernel may take a kept buffer's pages back at any time); its contents
// are undefined, like a fresh buffer's. Returns nullptr if the memory cannot
// be had.
void* Allocate_large(std::size_t bytes);
void Release_large(void* memory, std::size_t bytes);
// Gives the system back what it can of a buffer from Allocate_large beyond
// its first `new_bytes` bytes, which stay where they are. Returns the size
// to release the buffer with.
std::size_t Shrink_large(void* memory, std::size_t bytes, std::size_t new_bytes);

// Bytes of memory this process may still have, by its own limits: on Linux
// its cgroup's memory limit, as in a container, and what its address-space
// and data limits (ulimit -v, -d) leave of what it has already mapped; on
// Windows what is free of its address space, the bound for a 32-bit program.
// Less, from the last three, a margin for what the libraries allocate
// besides an image's buffers. The largest uint64_t where none is known.
std::uint64_t Process_memory_limit();

// Moves `file` to `offset` bytes from its start, or from its end with
// `from_end`; fseek takes a long, which has 32 bits on Windows. Returns
// false on failure.
bool Seek(std::FILE* file, std::int64_t offset, bool from_end = false);
// Where `file` is, or -1 on failure.
std::int64_t Position(std::FILE* file);

// Sets the process's environment variable `name` to `value`, or removes it
// where `value` is null: for the libraries that read their settings there.
void Set_environment(const char* name, const char* value);

// While it lives, what is written to the standard error stream (file
// descriptor 2) is discarded: for a library that prints notes of its own
// there, which would come between the program's messages.
class Quiet_standard_error {
public:
    Quiet_standard_error();
    ~Quiet_standard_error();
    Quiet_standard_error(const Quiet_standard_error&) = delete;
    Quiet_standard_error& operator=(const Quiet_standard_error&) = delete;

private:
    int saved = -1;  // the stream's own descriptor, kept aside
};

#ifndef _WIN32
// A function of the shared library `soname`, which is loaded on the first
// call and stays loaded; nullptr if the library cannot be loaded or lacks
// the function. The Windows programs are linked with all their libraries.
void* Library_function(const char* soname, const char* function);
#endif

// Bytes of physical memory, or 0 if unknown.
std::uint64_t Physical_memory();

// The message of an errno value, in the C library's words.
std::string Error_text(int error_number);

}  // namespace platform
