// The markers file reader: anything it reads, written back as a markers CSV
// and read again, gives the same markers.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/markers.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<Marker> markers = parse_markers(text);
    for (const Marker& m : markers) ZQW_FUZZ_CHECK(m.key >= 1 && m.key <= 9 && m.sample_index >= 0);
    const std::vector<Marker> again = parse_markers(markers_csv(markers));
    ZQW_FUZZ_CHECK(again.size() == markers.size());
    for (size_t i = 0; i < markers.size(); ++i)
        ZQW_FUZZ_CHECK(again[i].key == markers[i].key && again[i].sample_index == markers[i].sample_index);
    return 0;
}
