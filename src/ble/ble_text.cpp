/*
 * Converts Bluetooth addresses between text and a 48-bit integer and gives GATT statuses their
 * names. Parsing is lenient: readHexField moves a shared position through the text field by field,
 * and the first unreadable field or missing colon ends the reading without an error.
 */
#include "ble/ble_text.h"

#include <cstdio>

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Reads one field the way a "%x" conversion does (leading white space, an
// optional sign and "0x"), keeping the value modulo 2^32 so that no input
// can overflow. Returns false when no digit is there.
bool readHexField(const std::string& text, size_t& at, uint32_t& value) {
    // Works on a copy of the position, so a failed read leaves `at` and `value` untouched.
    size_t i = at;
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // The prefix is skipped only if a hex digit follows; otherwise its 0 is read as the number and
    // the x ends the field.
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') && hexDigit(text[i + 2]) >= 0)
        i += 2;
    if (i >= text.size() || hexDigit(text[i]) < 0) return false;
    uint32_t v = 0;
    while (i < text.size() && hexDigit(text[i]) >= 0) v = (v << 4) | static_cast<uint32_t>(hexDigit(text[i++]));
    // Unsigned negation wraps: "-1" gives 0xFFFFFFFF, of which the address keeps FF.
    value = negative ? 0u - v : v;
    at = i;
    return true;
}

}  // namespace

uint64_t parseBluetoothAddress(const std::string& text) {
    uint64_t fields[6] = {0, 0, 0, 0, 0, 0};
    size_t at = 0;
    for (int k = 0; k < 6; ++k) {
        if (k > 0) {
            // Stopping early leaves zeros behind: "AA:BB" becomes 0xAABB00000000.
            if (at >= text.size() || text[at] != ':') break;
            ++at;
        }
        uint32_t v = 0;
        if (!readHexField(text, at, v)) break;
        fields[k] = v & 0xFFu;
    }
    return fields[0] << 40 | fields[1] << 32 | fields[2] << 24 | fields[3] << 16 | fields[4] << 8 | fields[5];
}

std::string formatBluetoothAddress(uint64_t address) {
    // Six digit pairs and five colons make 17 characters, plus the terminator.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", unsigned((address >> 40) & 0xFF),
                  unsigned((address >> 32) & 0xFF), unsigned((address >> 24) & 0xFF), unsigned((address >> 16) & 0xFF),
                  unsigned((address >> 8) & 0xFF), unsigned(address & 0xFF));
    return text;
}

std::string gattStatusText(blePlatform::GattStatus status) {
    switch (status) {
        case blePlatform::GattStatus::Success: return "Success";
        case blePlatform::GattStatus::Unreachable: return "Unreachable";
        case blePlatform::GattStatus::ProtocolError: return "ProtocolError";
        case blePlatform::GattStatus::AccessDenied: return "AccessDenied";
    }
    // Reached by values outside the four named ones.
    return "Unknown";
}
