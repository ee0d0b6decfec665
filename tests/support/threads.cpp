#include "tests/support/threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <filesystem>
#endif

double Cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

int Thread_count() {
#ifdef _WIN32
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    CloseHandle(snapshot);
    return count;
#else
    int count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
#endif
}

int Most_threads_during(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    int most = 0;
    std::thread running([&] {
        work();
        done = true;
    });
    while (!done) {
        most = std::max(most, Thread_count());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    running.join();
    return most;
}
