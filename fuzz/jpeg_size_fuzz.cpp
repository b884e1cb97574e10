// The scan for a JPEG's frame size, on any logo file.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "server/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    int width = -1, height = -1;
    if (jpeg_frame_size(bytes, width, height)) ZQW_FUZZ_CHECK(width > 0 && height > 0);
    return 0;
}
