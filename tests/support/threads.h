// The time and threads a decoding takes, for the tests that bound them.
#pragma once

#include <functional>

// CPU seconds this process has used.
double Cpu_seconds();

// The threads of this process.
int Thread_count();

// The most threads this process had while `work` ran on a thread of its
// own, which they include, counted every 200 microseconds.
int Most_threads_during(const std::function<void()>& work);
