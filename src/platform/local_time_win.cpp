/*
 * Converts into the caller's own tm, not a shared static buffer.
 */
#include "platform/local_time.h"

std::tm local_time(std::time_t t) {
    std::tm tm{};
    // Microsoft's argument order: result first, then time.
    localtime_s(&tm, &t);
    return tm;
}
