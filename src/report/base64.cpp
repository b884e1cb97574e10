/*
 * Turns each three bytes into four characters of six bits, then pads what is left over.
 */
#include "report/base64.h"

std::string base64_encode(const std::vector<uint8_t>& data) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
    text.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = (static_cast<uint32_t>(data[i]) << 16) | (static_cast<uint32_t>(data[i + 1]) << 8) | data[i + 2];
        text += alphabet[(v >> 18) & 63];
        text += alphabet[(v >> 12) & 63];
        text += alphabet[(v >> 6) & 63];
        text += alphabet[v & 63];
    }
    const size_t rest = data.size() - i;
    if (rest > 0) {
        // The missing bytes count as zero bits. The single byte 0x4D gives "TQ==": 19 is "T", 16
        // is "Q".
        uint32_t v = static_cast<uint32_t>(data[i]) << 16;
        if (rest == 2) v |= static_cast<uint32_t>(data[i + 1]) << 8;
        text += alphabet[(v >> 18) & 63];
        text += alphabet[(v >> 12) & 63];
        text += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}
