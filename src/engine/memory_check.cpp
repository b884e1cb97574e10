/*
 * Estimates what a time-frequency analysis will take and words the refusal when it does not fit.
 * The estimate grows linearly with the sample count and is held first against the available
 * memory, then, with a reservation for each thread added, against the room left under the
 * address-space limit. Both system figures pass through a function that prefers an override, kept
 * in an atomic for the one and behind a mutex for the other.
 */
#include "engine/memory_check.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "engine/memory_platform.h"

namespace {

constexpr uint64_t frequency_rows = 320;
constexpr uint64_t matrices = 2;

constexpr uint64_t per_thread_reservation = (64 + 8) << 20;  // an allocator arena and a stack
constexpr unsigned most_threads = 320;                          // one per frequency row at most

// UINT64_MAX means "no override".
std::atomic<uint64_t> overridden{UINT64_MAX};

std::mutex limit_override_mutex;  // guards the two below
bool limit_overridden = false;
std::optional<AddressSpaceLimit> limit_override;

std::string gigabytes(uint64_t bytes) {
    char buf[32];
    // Decimal gigabytes: 1,797,120,000 bytes print as "1.8 GB".
    std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / 1e9);
    return buf;
}

// The length as a person reads it: seconds up to two minutes, then minutes,
// then hours with minutes.
std::string recording_length(uint64_t samples, double fs) {
    // A rate of zero or below gives "0 s" instead of a division by zero.
    const double seconds = fs > 0 ? static_cast<double>(samples) / fs : 0;
    char buf[48];
    if (seconds < 120) {
        std::snprintf(buf, sizeof buf, "%.0f s", seconds);
    } else if (seconds < 3600) {
        // Rounded down, so 3599 s reads "59 min" and never "60 min". In the hours branch 5400 s
        // reads "1 h 30 min".
        std::snprintf(buf, sizeof buf, "%.0f min", std::floor(seconds / 60));
    } else {
        const double minutes = std::floor(seconds / 60);
        std::snprintf(buf, sizeof buf, "%.0f h %02.0f min", std::floor(minutes / 60), std::fmod(minutes, 60));
    }
    return buf;
}

}  // namespace

uint64_t tfr_memory_needed(uint64_t samples) {
    // One hour at 130 Hz is 468,000 samples: 2 x 320 x 4 x 468,000 = 1,198,080,000 bytes, and
    // 1,797,120,000 with the half added.
    const uint64_t matrix_bytes = matrices * frequency_rows * sizeof(float) * samples;
    return matrix_bytes + matrix_bytes / 2;
}

std::optional<uint64_t> available_memory() {
    const uint64_t forced = overridden.load();
    if (forced != UINT64_MAX) return forced;
    return system_available_memory();
}

void override_available_memory(std::optional<uint64_t> bytes) {
    overridden.store(bytes ? *bytes : UINT64_MAX);
}

uint64_t tfr_address_space_needed(uint64_t samples) {
    // hardware_concurrency may return 0 when the count is unknown; the clamp then assumes one
    // thread. Eight threads add about 0.6 GB.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, most_threads);
    return tfr_memory_needed(samples) + threads * per_thread_reservation;
}

std::optional<AddressSpaceLimit> address_space_limit() {
    {
        // The lock covers only the override pair and is released before the system is asked.
        std::lock_guard<std::mutex> lock(limit_override_mutex);
        if (limit_overridden) return limit_override;
    }
    return system_address_space_limit();
}

void override_address_space_limit(std::optional<AddressSpaceLimit> limit) {
    std::lock_guard<std::mutex> lock(limit_override_mutex);
    limit_overridden = limit.has_value();
    limit_override = limit;
}

std::string tfr_memory_refusal(uint64_t samples, double fs) {
    const std::string start =
        "Not enough memory for the time-frequency analysis of this " + recording_length(samples, fs) + " recording: ";
    const std::optional<uint64_t> available = available_memory();
    const uint64_t needed = tfr_memory_needed(samples);
    // An unknown figure refuses nothing, and a need equal to what is available passes. The value
    // is read once, so the message shows the number that was compared.
    if (available && needed > *available)
        return start + "it needs about " + gigabytes(needed) + ", and " + gigabytes(*available) + " is available.";
    const std::optional<AddressSpaceLimit> limit = address_space_limit();
    if (!limit) return "";
    // Usage can stand above the limit, and the unsigned subtraction would then wrap to a huge
    // room; zero is used instead.
    const uint64_t room = limit->limit > limit->in_use ? limit->limit - limit->in_use : 0;
    const uint64_t needed_space = tfr_address_space_needed(samples);
    if (needed_space <= room) return "";
    return start + "it needs about " + gigabytes(needed_space) + " of address space, and the program's limit of " +
           gigabytes(limit->limit) + " leaves " + gigabytes(room) + ".";
}

// Tests nothing itself: the caller already knows that memory ran out, and the limit is looked up
// only to choose the wording.
std::string tfr_out_of_memory(uint64_t samples, double fs) {
    const std::string start =
        "Not enough memory for the time-frequency analysis of this " + recording_length(samples, fs) + " recording: ";
    const std::optional<AddressSpaceLimit> limit = address_space_limit();
    if (limit) return start + "it ran out within the program's address-space limit of " + gigabytes(limit->limit) + ".";
    return start + "it ran out of memory.";
}
