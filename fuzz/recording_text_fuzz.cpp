// The import formats read from text: raw ECG, the Kubios test and its RR list.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "engine/recording_readers.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        (void)parse_ecg_text(text);
    } catch (const std::invalid_argument&) {
        // A field that looks like a number but holds none: documented.
    } catch (const std::out_of_range&) {
    }
    (void)looks_like_kubios(text);
    for (double rr : parse_kubios_rr(text)) ZQW_FUZZ_CHECK(!std::isnan(rr));
    return 0;
}
