// Report text: names from outside in WinAnsiEncoding, and the shortened
// labels of the batch summary, which must never cut a character in two.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "report/pdf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t characters = data[0] % 32;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string encoded = pdf_winansi(text);
    ZQW_FUZZ_CHECK(encoded.size() <= text.size());
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) ZQW_FUZZ_CHECK(encoded == text);

    const std::string prefix = pdf_text_prefix(text, characters);
    ZQW_FUZZ_CHECK(text.compare(0, prefix.size(), prefix) == 0);
    const std::string prefix_encoded = pdf_winansi(prefix);
    ZQW_FUZZ_CHECK(prefix_encoded.size() == std::min(characters, encoded.size()));
    ZQW_FUZZ_CHECK(encoded.compare(0, prefix_encoded.size(), prefix_encoded) == 0);

    // Escaping adds one backslash per "(", ")" and "\" and nothing else.
    const std::string escaped = pdf_escape(encoded);
    size_t specials = 0;
    for (char c : encoded) specials += c == '(' || c == ')' || c == '\\';
    ZQW_FUZZ_CHECK(escaped.size() == encoded.size() + specials);
    return 0;
}
