// Running the whitematte executable as a user would, in a given folder.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/files.h"

struct Program_result {
    int exit_code = -1;  // -1 if the program did not exit normally
    int signal = 0;  // the signal that ended it, if one did (POSIX)
    // Its peak resident memory (the peak working set on Windows), 0 where
    // unknown. On Linux it is at least the test's own size when it started
    // the program: an upper bound.
    long peak_memory_kb = 0;
    // Its CPU time (user and system) on POSIX. On Windows its time on the
    // clock: Wine keeps no counters for a process that has ended.
    double seconds = 0;
    std::string output;  // standard output, with line ends as written
    std::string errors;  // standard error
};

// What a hostile file of under 10 MB may cost, in Program_result::seconds:
// 10 s of CPU, or on Windows 30 s on the clock, with room for Wine (and
// QEMU) to start the program.
#ifdef _WIN32
constexpr double hostile_file_seconds = 30;
#else
constexpr double hostile_file_seconds = 10;
#endif

// Runs the program under test with `folder` as its working folder and the
// given arguments, and waits for it.
Program_result Run_whitematte(const std::filesystem::path& folder,
                              const std::vector<std::string>& arguments = {});

// `text` with every "\n" turned into the platform's line end.
std::string With_line_ends(const std::string& text);

// The six lines the program prints for a file, with the platform's line ends.
std::string Expected_block(const std::string& name, const std::string& stem);

// The names of the program's temporary files in `folder`.
std::vector<std::string> Temporary_files(const std::filesystem::path& folder);

#ifndef _WIN32
// POSIX only: runs that the fault tests control.
struct Run_options {
    std::vector<std::string> arguments;
    // A command the program is run under, as in "valgrind whitematte".
    std::vector<std::string> prefix;
    // Called in the child, in `folder` with its streams redirected, just
    // before exec: to set a limit, a signal disposition or a user. It may
    // _exit(127) if that fails.
    std::function<void()> in_child;
};

// A run that has been started and not yet waited for.
struct Running_program {
    int pid = -1;
    std::unique_ptr<Scratch_folder> streams;  // where standard output and error go
};

Running_program Start_whitematte(const std::filesystem::path& folder, const Run_options& options = {});

// True once the program has ended; it is still to be waited for.
bool Has_ended(const Running_program& run);

// Waits for the program to end and collects what it wrote.
Program_result Wait_for(Running_program& run);
#endif
