#pragma once
// The performance counter: a monotonic tick count and its ticks per second.

#include <chrono>
#include <cstdint>

inline int64_t QueryPerformanceCounter() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline int64_t QueryPerformanceFrequency() {
    return 1'000'000'000;
}
