// The interface identifiers of the Windows Runtime Bluetooth layer: every
// parameterized one is derived again from its signature text by the
// runtime's rule, with a SHA-1 of our own that is first checked against the
// standard's examples; every identifier a signature names is in the table of
// plain ones; and the UUID text of the layer round-trips through a GUID.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "ble/winrt_iids.h"

namespace {

using Digest = std::array<uint8_t, 20>;

// n must lie between 1 and 31, since a shift by 32 is undefined for a 32-bit value. The callers
// here use 1, 5 and 30.
uint32_t rotl(uint32_t x, int n) { return x << n | x >> (32 - n); }

// SHA-1 as FIPS 180-4 defines it.
Digest sha1(const std::vector<uint8_t>& message) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::vector<uint8_t> padded = message;
    // The length is that of the message without its padding, counted in bits.
    const uint64_t bits = uint64_t(message.size()) * 8;
    // The 0x80 byte is added even when the message already fills its block. Zeros then leave 8
    // bytes for the length: 3 bytes grow to 56 and then 64, while 56 bytes become 57, run on to
    // 120 and end as 128, two blocks.
    padded.push_back(0x80);
    while (padded.size() % 64 != 56) padded.push_back(0);
    // Highest byte first, whatever the byte order of the machine.
    for (int shift = 56; shift >= 0; shift -= 8) padded.push_back(uint8_t(bits >> shift));
    for (size_t block = 0; block < padded.size(); block += 64) {
        uint32_t w[80];
        for (int t = 0; t < 16; ++t) {
            const uint8_t* p = &padded[block + 4 * t];
            // The bytes are widened before the shift: a plain uint8_t becomes a signed int, and
            // 0x80 or more shifted by 24 would not fit in it.
            w[t] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        }
        // Starts at 16 because it reaches back to w[t - 16]; the first sixteen words come straight
        // from the block.
        for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int t = 0; t < 80; ++t) {
            uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            // Computed before the five variables move, as it needs their old values. The sums wrap
            // at 32 bits, which the algorithm relies on.
            uint32_t next = rotl(a, 5) + f + e + k + w[t];
            // From here the order matters: each variable takes its neighbour's value before that
            // neighbour is overwritten.
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = next;
        }
        // Added to the running state, not stored over it: this is how one block's result carries
        // into the next.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    Digest digest;
    // i / 4 picks the word and i % 4 the byte in it, highest first: byte 5 is h[1] >> 16.
    for (int i = 0; i < 20; ++i) digest[i] = uint8_t(h[i / 4] >> (24 - 8 * (i % 4)));
    return digest;
}

std::string hex(const Digest& digest) {
    std::string text;
    // Room for two digits and the terminating zero that snprintf writes.
    char byte[3];
    for (uint8_t b : digest) {
        std::snprintf(byte, sizeof byte, "%02x", b);
        text += byte;
    }
    return text;
}

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The runtime's rule: SHA-1 over the namespace's 16 bytes and the UTF-8
// signature; the first 16 bytes with version 5 and variant 10.
winrtIid::Guid parameterizedIid(const std::string& signature) {
    std::vector<uint8_t> message(winrtIid::parameterizedNamespace, winrtIid::parameterizedNamespace + 16);
    message.insert(message.end(), signature.begin(), signature.end());
    Digest digest = sha1(message);
    // Replaces the upper half of byte 6 with 5 and, on the next line, the top two bits of byte 8
    // with 10. In the known identifier tested below these bytes are 0x50, in "509d", and 0x9b, in
    // "9be1".
    digest[6] = uint8_t((digest[6] & 0x0F) | 0x50);
    digest[8] = uint8_t((digest[8] & 0x3F) | 0x80);
    return winrtIid::guidFromBytes(digest.data());
}

// textFromGuid writes upper case while the signatures and the expected texts are in lower case, so
// identifiers are compared in lower case throughout.
std::string lowerText(const winrtIid::Guid& guid) {
    std::string text = winrtIid::textFromGuid(guid);
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(WinrtIid, Sha1MatchesTheStandardsExamples) {
    struct Case {
        std::string message;
        const char* digest;
        const char* why;
    } cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "one block"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "nothing: the padding alone"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "56 bytes: the length spills into a second block"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f", "a million bytes, many blocks"},
    };
    for (const Case& c : cases) EXPECT_EQ(hex(sha1(bytesOf(c.message))), c.digest) << c.why;
}

TEST(WinrtIid, RuleReproducesAKnownIdentifier) {
    // IAsyncOperation<Boolean>, a long-known identifier of the runtime: a
    // check of the rule that does not rest on our table.
    EXPECT_EQ(lowerText(parameterizedIid("pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};b1)")),
              "cdb5efb3-5788-509d-9be1-71ccb8a3362a");
}

TEST(WinrtIid, EveryParameterizedIdentifierFollowsFromItsSignature) {
    std::set<std::string> seen;
    for (const winrtIid::ParameterizedIid* entry : winrtIid::parameterizedIids) {
        EXPECT_EQ(lowerText(parameterizedIid(entry->signature)), lowerText(entry->iid)) << entry->name;
        EXPECT_TRUE(seen.insert(lowerText(entry->iid)).second) << entry->name << " appears twice";
    }
    // Must be changed together with the table. It notices an entry that was lost, which the loop
    // above would pass over.
    EXPECT_EQ(seen.size(), 17u);
}

TEST(WinrtIid, EveryIdentifierASignatureNamesIsAPlainOne) {
    std::set<std::string> plain;
    for (const winrtIid::PlainIid* entry : winrtIid::plainIids) plain.insert(lowerText(entry->iid));
    for (const winrtIid::ParameterizedIid* entry : winrtIid::parameterizedIids) {
        const std::string signature = entry->signature;
        size_t named = 0;
        // A signature may nest one interface in another, so the search goes on after each opening
        // brace until none is left.
        for (size_t open = signature.find('{'); open != std::string::npos; open = signature.find('{', open + 1)) {
            size_t close = signature.find('}', open);
            // Stops the test here, because without a closing brace the lengths below would be
            // meaningless.
            ASSERT_NE(close, std::string::npos) << entry->name;
            // Looks up the text between the braces, without them, as the set holds it. The match
            // is exact, so an identifier written in upper case in a signature fails too.
            EXPECT_TRUE(plain.count(signature.substr(open + 1, close - open - 1)))
                << entry->name << " names " << signature.substr(open, close - open + 1)
                << ", which the plain table lacks or has otherwise";
            ++named;
        }
        // Without this a signature with no braces at all would pass with nothing checked.
        EXPECT_GE(named, 1u) << entry->name << ": at least the generic interface";
    }
}

TEST(WinrtIid, PlainIdentifiersAreDistinct) {
    std::set<std::string> seen;
    for (const winrtIid::PlainIid* entry : winrtIid::plainIids)
        EXPECT_TRUE(seen.insert(lowerText(entry->iid)).second) << entry->name;
}

TEST(WinrtGuid, UuidTextRoundTripsInTheWindowsLayout) {
    std::optional<winrtIid::Guid> pmd = winrtIid::guidFromText("fb005c80-02e7-f387-1cad-8acd2d8df0c8");
    ASSERT_TRUE(pmd);
    // The first three groups are compared as numbers, so the check does not depend on how the
    // machine stores them.
    EXPECT_EQ(pmd->data1, 0xFB005C80u);
    EXPECT_EQ(pmd->data2, 0x02E7u);
    EXPECT_EQ(pmd->data3, 0xF387u);
    // The last two groups of the text together, byte by byte in the order they are written.
    const uint8_t tail[8] = {0x1C, 0xAD, 0x8A, 0xCD, 0x2D, 0x8D, 0xF0, 0xC8};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(pmd->data4[i], tail[i]) << "byte " << i;
    EXPECT_EQ(winrtIid::textFromGuid(*pmd), "FB005C80-02E7-F387-1CAD-8ACD2D8DF0C8") << "upper case, as the layer writes";
}

// The braced text has the right length and its hyphens in the right places, so neither a length
// check nor a separator check is enough to refuse it.
TEST(WinrtGuid, MalformedTextIsRefused) {
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"", "empty"},
        {"FB005C80-02E7-F387-1CAD-8ACD2D8DF0C", "one digit short"},
        {"FB005C80-02E7-F387-1CAD-8ACD2D8DF0C80", "one digit long"},
        {"FB005C80_02E7-F387-1CAD-8ACD2D8DF0C8", "wrong separator"},
        {"FB005C8G-02E7-F387-1CAD-8ACD2D8DF0C8", "not a hexadecimal digit"},
        {"{B005C80-02E7-F387-1CAD-8ACD2D8DF0C}", "braces are not part of the layer's form"},
    };
    for (const Case& c : cases) EXPECT_FALSE(winrtIid::guidFromText(c.text)) << c.why;
}

}  // namespace
