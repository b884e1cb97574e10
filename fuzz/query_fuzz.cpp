// The query decoding of the routes: parse_query and url_decode.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "server/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const std::string decoded = url_decode(text);
        ZQW_FUZZ_CHECK(decoded.size() <= text.size());
    } catch (const std::invalid_argument&) {
        // A malformed %-escape is refused this way, by design.
    } catch (const std::out_of_range&) {
    }
    try {
        const QueryParams params = parse_query(text);
        for (const auto& [key, value] : params) ZQW_FUZZ_CHECK(key.find('&') == std::string::npos);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
