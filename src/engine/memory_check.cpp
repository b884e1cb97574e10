#include "engine/memory_check.h"

#include <atomic>
#include <cmath>
#include <cstdio>

#include "engine/memory_platform.h"

namespace {

constexpr uint64_t frequency_rows = 320;
constexpr uint64_t matrices = 2;

// UINT64_MAX means "no override".
std::atomic<uint64_t> overridden{UINT64_MAX};

std::string gigabytes(uint64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / 1e9);
    return buf;
}

// The length as a person reads it: seconds up to two minutes, then minutes,
// then hours with minutes.
std::string recording_length(uint64_t samples, double fs) {
    const double seconds = fs > 0 ? static_cast<double>(samples) / fs : 0;
    char buf[48];
    if (seconds < 120) {
        std::snprintf(buf, sizeof buf, "%.0f s", seconds);
    } else if (seconds < 3600) {
        std::snprintf(buf, sizeof buf, "%.0f min", std::floor(seconds / 60));
    } else {
        const double minutes = std::floor(seconds / 60);
        std::snprintf(buf, sizeof buf, "%.0f h %02.0f min", std::floor(minutes / 60), std::fmod(minutes, 60));
    }
    return buf;
}

}  // namespace

uint64_t tfr_memory_needed(uint64_t samples) {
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

std::string tfr_memory_refusal(uint64_t samples, double fs) {
    const std::optional<uint64_t> available = available_memory();
    const uint64_t needed = tfr_memory_needed(samples);
    if (!available || needed <= *available) return "";
    return "Not enough memory for the time-frequency analysis of this " + recording_length(samples, fs) +
           " recording: it needs about " + gigabytes(needed) + ", and " + gigabytes(*available) + " is available.";
}
