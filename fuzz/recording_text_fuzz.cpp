// The import formats read from text: raw ECG, the Kubios test and its RR list.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "engine/recording_readers.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Each caller (the import route, the replay, the batch job) turns an
    // exception into an error for the user: a refusal, not a crash.
    try {
        (void)parse_ecg_text(text);
    } catch (const std::exception&) {
    }
    (void)looks_like_kubios(text);
    try {
        for (double rr : parse_kubios_rr(text)) ZQW_FUZZ_CHECK(!std::isnan(rr));
    } catch (const std::exception&) {
    }
    return 0;
}
