#pragma once
// The steady clock as the session code reads it: seconds as a double.
#include <chrono>

inline double steady_seconds() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<double>(ns.count()) / 1e9;
}
