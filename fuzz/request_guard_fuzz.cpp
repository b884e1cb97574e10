// The request guard on any request head: Host, Origin and Sec-Fetch-Site
// headers in any spelling, order and number.
#include <cstdint>
#include <string>

#include "server/http.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    server_port = 8000;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string head(reinterpret_cast<const char*>(data), size);
    (void)request_refusal(head);
    return 0;
}
