#pragma once
// A GUID as the Windows Runtime lays it out, and the layer's UUID text
// ("XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX") to and from it. Portable, so that
// the identifiers the Windows code uses can be checked on any system.
#include <cstdint>
#include <optional>
#include <string>

namespace winrtIid {

// The Windows GUID layout: data1..data3 are numbers, data4 raw bytes.
struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

inline bool operator==(const Guid& a, const Guid& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.data4[i] != b.data4[i]) return false;
    return true;
}

// The 16 bytes of the text form, in the order written (big-endian fields).
inline Guid guidFromBytes(const uint8_t bytes[16]) {
    Guid g{};
    g.data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    g.data2 = uint16_t(bytes[4] << 8 | bytes[5]);
    g.data3 = uint16_t(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
    return g;
}

// "8-4-4-4-12" hexadecimal digits in either case; nothing else.
inline std::optional<Guid> guidFromText(const std::string& text) {
    if (text.size() != 36) return std::nullopt;
    uint8_t bytes[16];
    size_t at = 0;
    for (int byte = 0; byte < 16; ++byte) {
        if (at == 8 || at == 13 || at == 18 || at == 23) {
            if (text[at] != '-') return std::nullopt;
            ++at;
        }
        int value = 0;
        for (int nibble = 0; nibble < 2; ++nibble, ++at) {
            char c = text[at];
            int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            if (digit < 0) return std::nullopt;
            value = value << 4 | digit;
        }
        bytes[byte] = uint8_t(value);
    }
    return guidFromBytes(bytes);
}

// Upper case, as the layer writes UUIDs.
inline std::string textFromGuid(const Guid& g) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    auto put = [&](uint64_t value, int count) {
        for (int shift = 4 * (count - 1); shift >= 0; shift -= 4) text += digits[(value >> shift) & 0xF];
    };
    put(g.data1, 8);
    text += '-';
    put(g.data2, 4);
    text += '-';
    put(g.data3, 4);
    text += '-';
    put(uint64_t(g.data4[0]) << 8 | g.data4[1], 4);
    text += '-';
    for (int i = 2; i < 8; ++i) put(g.data4[i], 2);
    return text;
}

}  // namespace winrtIid
