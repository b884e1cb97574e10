/*
 * Converts through localtime_r into the caller's own std::tm, not a shared static one.
 */
#include "platform/local_time.h"

std::tm local_time(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}
