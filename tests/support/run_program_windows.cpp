#include "tests/support/run_program.h"

#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "tests/support/files.h"

namespace {

HANDLE Inheritable_file(const std::filesystem::path& path) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// One argument quoted as the C runtime's command-line parser expects.
std::wstring Quoted(const std::wstring& argument) {
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

}  // namespace

Program_result Run_whitematte(const std::filesystem::path& folder,
                              const std::vector<std::string>& arguments) {
    // The streams go to files outside the folder, so they are not listed.
    Scratch_folder streams;
    const auto out_path = streams.path / "out";
    const auto err_path = streams.path / "err";
    const std::filesystem::path program = Path_of(WHITEMATTE_BINARY);
    std::wstring command = Quoted(program.wstring());
    for (const std::string& argument : arguments) command += L" " + Quoted(Path_of(argument).wstring());

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = Inheritable_file(out_path);
    startup.hStdError = Inheritable_file(err_path);
    PROCESS_INFORMATION process{};
    const auto start = std::chrono::steady_clock::now();
    const BOOL started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, folder.c_str(), &startup, &process);
    CloseHandle(startup.hStdOutput);
    CloseHandle(startup.hStdError);
    if (!started) throw std::runtime_error("could not start " WHITEMATTE_BINARY);
    // Measured while it runs as well as once it has ended, since Wine keeps
    // no counters for a process that has ended.
    SIZE_T peak = 0;
    const auto measure = [&] {
        PROCESS_MEMORY_COUNTERS memory{};
        if (GetProcessMemoryInfo(process.hProcess, &memory, sizeof memory))
            peak = std::max(peak, memory.PeakWorkingSetSize);
    };
    while (WaitForSingleObject(process.hProcess, 2) == WAIT_TIMEOUT) measure();
    measure();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    Program_result result;
    result.exit_code = static_cast<int>(code);
    result.peak_memory_kb = static_cast<long>(peak / 1024);
    result.seconds = elapsed.count();
    result.output = Read_text(out_path);
    result.errors = Read_text(err_path);
    return result;
}

std::string With_line_ends(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}
