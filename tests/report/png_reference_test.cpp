// The encoder against a plain one written here straight from its rules: a
// bit writer that pushes one byte at a time, codes reversed bit by bit,
// head and prev tables over the whole input, a chain walk that skips the
// candidates beyond the window, Adler-32 with both sums reduced every byte
// and a byte-at-a-time CRC. Whatever the encoder does to be fast, its PNG
// files must be these, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/rr.h"
#include "analysis/tfr.h"
#include "report/png.h"
#include "report/tfr_image.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

namespace plain {

// Encodes a PNG by simple means and demands that png_encode_rgb return the same bytes. Image rows
// get a filter byte each and go through deflate; the result is wrapped as a zlib stream and laid
// out in chunks, which expect_same_png compares with the other encoder. Many different streams
// inflate to the same pixels, so equality also ties down the choices in between: the order of
// candidates, the limit on the walk and the rule for ties. A change to any of these in one encoder
// must be made in the other as well. The images come from sample recordings and from generated
// bytes.
const int length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                             31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
// The extra bits carry the length above the base of its class. Length 20 falls in class 12 with
// base 19, so it is symbol 269 followed by the value 1 in two bits. Length 258 has a class of its
// own without extra bits.
const int length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const int distance_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                               193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
// Distance 100 falls in class 13 with base 97 and is sent with 3 in five extra bits. The last
// class reaches 24577 + 8191 = 32768, exactly the window size.
const int distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct Writer {
    Bytes out;
    uint32_t buffer = 0;
    int count = 0;
    // Bits fill each byte from its lowest position upwards. A byte leaves as soon as it is full,
    // so between calls count stays within 0 to 7 and the unused bits of buffer are zero.
    void bits(uint32_t value, int n) {
        for (int i = 0; i < n; ++i) {
            buffer |= ((value >> i) & 1u) << count;
            if (++count == 8) out.push_back(static_cast<uint8_t>(buffer)), buffer = 0, count = 0;
        }
    }
    // Huffman codes travel with their highest bit first, opposite to plain numbers. The three-bit
    // code 110 is sent as 1, 1, 0 and so stands in the byte as 011.
    void huffman(uint32_t code, int n) {
        for (int i = n - 1; i >= 0; --i) bits((code >> i) & 1u, 1);
    }
};

// Reads three bytes, so p + 3 must not exceed the size. The mask keeps only the low five bits of
// the first byte, so 0x00 and 0x20 there give the same hash. An equal hash is therefore only a
// hint, and the bytes must still be compared.
int hash_at(const Bytes& d, size_t p) { return ((d[p] << 10) ^ (d[p + 1] << 5) ^ d[p + 2]) & 0x7FFF; }

Bytes deflate(const Bytes& data) {
    Writer w;
    // The whole input goes into a single block: first the bit that marks it as final, then type 1,
    // fixed Huffman codes, in two bits.
    w.bits(1, 1);
    w.bits(1, 2);
    const size_t len = data.size();
    // head holds the latest position for each hash and prev links each position to the one before
    // it with the same hash; -1 ends a chain.
    std::vector<int> head(32768, -1), prev(std::max<size_t>(len, 1), -1);
    auto insert = [&](size_t p) {
        // The last two positions have no three bytes to hash and are left out, which lets the
        // match loop below call this without a check of its own.
        if (p + 3 > len) return;
        prev[p] = head[hash_at(data, p)];
        head[hash_at(data, p)] = int(p);
    };
    // Bytes up to 143 take 8 bits counted from 0x30 and higher ones 9 bits counted from 0x190, so
    // byte 200 is sent as 0x1C8.
    auto literal = [&](uint8_t b) {
        if (b < 144)
            w.huffman(0x30 + b, 8);
        else
            w.huffman(0x190 + (b - 144), 9);
    };
    size_t p = 0;
    while (p < len) {
        // The length test must come first, because hash_at would otherwise read past the end of
        // the data.
        if (p + 3 > len || head[hash_at(data, p)] == -1) {
            literal(data[p]);
            insert(p);
            p += 1;
            continue;
        }
        // Capping the length at the bytes left also keeps the comparison below within the data.
        const int max_len = int(std::min<size_t>(len - p, 258));
        int best_len = 0, best_dist = 0, counted = 0;
        // The walk goes from the newest candidate to older ones. The step runs after continue as
        // well, so a candidate outside the window still uses up one of the 128 tries.
        for (int c = head[hash_at(data, p)]; c >= 0 && counted < 128; c = prev[c], ++counted) {
            if (int(p) - c > 32768) continue;
            int n = 0;
            while (n < max_len && data[c + n] == data[p + n]) ++n;
            // A strictly greater length is needed to replace the best, so among equal lengths the
            // nearest one wins. The candidate may overlap the current position, which is how a run
            // of one value becomes a match at distance 1.
            if (n > best_len) {
                best_len = n;
                best_dist = int(p) - c;
                if (n == max_len) break;
            }
        }
        // This happens when the hash agreed but the bytes did not, or when the candidates lay
        // beyond the window.
        if (best_len < 3) {
            literal(data[p]);
            insert(p);
            p += 1;
            continue;
        }
        // Searching from the top gives length 258 its own class, although class 27 with base 227
        // could also express it with extra bits.
        int i = 28;
        while (length_base[i] > best_len) --i;
        const int symbol = 257 + i;
        // Length 3 is symbol 257 with the seven-bit code 1, and length 258 is symbol 285 with the
        // eight-bit code 0xC5.
        if (symbol <= 279)
            w.huffman(symbol - 256, 7);
        else
            w.huffman(0xC0 + symbol - 280, 8);
        if (length_extra[i] > 0) w.bits(best_len - length_base[i], length_extra[i]);
        int j = 29;
        while (distance_base[j] > best_dist) --j;
        w.huffman(j, 5);
        if (distance_extra[j] > 0) w.bits(best_dist - distance_base[j], distance_extra[j]);
        // Positions inside the match are entered too, so that later matches can start in the
        // middle of it.
        for (int k = 0; k < best_len; ++k) insert(p + k);
        p += best_len;
    }
    // Seven zero bits are the end-of-block symbol 256. An unfinished last byte is then written
    // with zeros above its used bits.
    w.huffman(0, 7);
    if (w.count > 0) w.out.push_back(static_cast<uint8_t>(w.buffer));
    return w.out;
}

uint32_t adler32(const Bytes& data) {
    uint32_t a = 1, b = 0;
    // The order matters, because b adds the a that was just updated. The single byte 97 gives a =
    // 98 and b = 98.
    for (uint8_t v : data) a = (a + v) % 65521, b = (b + a) % 65521;
    return b << 16 | a;
}

uint32_t crc32(const uint8_t* p, size_t n) {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    // Starting from all ones and inverting at the end is part of the CRC that PNG uses; the table
    // holds the effect of each byte value in reflected bit order.
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

void be32(Bytes& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// The length counts the data alone, but the checksum covers the type and the data, so the two are
// joined before it is computed.
void chunk(Bytes& png, const std::string& type, const Bytes& data) {
    be32(png, uint32_t(data.size()));
    Bytes typed(type.begin(), type.end());
    typed.insert(typed.end(), data.begin(), data.end());
    png.insert(png.end(), typed.begin(), typed.end());
    be32(png, crc32(typed.data(), typed.size()));
}

Bytes png(uint32_t width, int32_t height, const Bytes& rgb) {
    Bytes raw;
    for (int32_t y = 0; y < height; ++y) {
        // Each row starts with filter type 0, meaning unfiltered pixels, and this byte is
        // compressed with the rest.
        raw.push_back(0);
        raw.insert(raw.end(), rgb.begin() + ptrdiff_t(y) * width * 3, rgb.begin() + ptrdiff_t(y + 1) * width * 3);
    }
    // The two bytes name deflate with a 32 KB window; read as one number, 30876, they are
    // divisible by 31, as zlib requires.
    Bytes z = {0x78, 0x9C};
    const Bytes d = deflate(raw);
    z.insert(z.end(), d.begin(), d.end());
    be32(z, adler32(raw));
    Bytes out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    be32(ihdr, width);
    be32(ihdr, uint32_t(height));
    // Eight bits per channel, colour type 2 for RGB, then the standard compression and filter
    // methods and no interlacing.
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", {});
    return out;
}

}  // namespace plain

void expect_same_png(uint32_t width, int32_t height, const Bytes& rgb) {
    const Bytes fast = png_encode_rgb(width, height, rgb);
    const Bytes want = plain::png(width, height, rgb);
    // The sizes must agree before the comparison, since mismatch walks the second range as far as
    // the first and could run past its end.
    ASSERT_EQ(fast.size(), want.size());
    const auto differ = std::mismatch(fast.begin(), fast.end(), want.begin());
    EXPECT_TRUE(differ.first == fast.end()) << "first difference at byte " << (differ.first - fast.begin());
}

// Reading stops at the first item that is not a number, and a file that cannot be opened gives an
// empty vector, which the caller's size check catches.
std::vector<double> sample_ecg(int number) {
    std::ifstream in(zqw_test::source_dir() + "/Resources/sample_data/Sample " + std::to_string(number) + ".txt");
    std::vector<double> ecg;
    for (double v; in >> v;) ecg.push_back(v);
    return ecg;
}

// Both images of each sample recording, as the page gets them (stretched to
// 480 rows) and as the report gets them (320 rows).
TEST(PngMatchesThePlainEncoder, OnTheSampleRecordingsImages) {
    for (int number : {1, 2}) {
        const std::vector<double> ecg = sample_ecg(number);
        ASSERT_GT(ecg.size(), 30000u) << "Sample " << number;
        const TfrResult r = compute_tfr(ecg, ecg_to_rr(ecg, 130.0, 300), 16.0, 130.0);
        ASSERT_TRUE(r.ok) << "Sample " << number;
        // The factor 1.5 turns the 320 rows into 480.
        for (double stretch : {1.5, 1.0}) {
            const RgbImage a = tfr_to_rgb(r.power3, r.rows, r.cols, r.centre3, r.half3, r.resonance_row, 'F', 30, 16.0,
                                          130.0, stretch);
            const RgbImage b = tfr_to_rgb(r.power10, r.rows, r.cols, r.centre10, r.half10, r.resonance_row, 'M', 45,
                                          16.0, 130.0, stretch);
            for (const RgbImage* img : {&a, &b}) {
                SCOPED_TRACE("Sample " + std::to_string(number) + (img == &a ? " 3-cycle" : " 10-cycle") +
                             " stretch " + std::to_string(stretch));
                ASSERT_EQ(img->width, 1200);
                expect_same_png(uint32_t(img->width), img->height, img->rgb);
            }
        }
    }
}

// Random pixels over alphabets of a few values find matches at every
// distance and chains of every length; periods beyond the window must not
// be matched; runs hit the 258-byte limit.
TEST(PngMatchesThePlainEncoder, OnRandomAndPatternedImages) {
    struct Case {
        const char* what;
        uint32_t width;
        int32_t height;
        uint32_t modulo;  // pixel bytes drawn from 0..modulo-1; 0: the pattern below
        uint32_t period;  // pattern: pseudo-random bytes repeating every period bytes
    };
    const Case cases[] = {
        {"empty image", 0, 0, 256, 0},
        {"one pixel", 1, 1, 256, 0},
        {"one row", 7, 1, 4, 0},
        {"incompressible", 640, 200, 256, 0},
        {"four byte values: many short matches, long chains", 500, 300, 4, 0},
        {"two byte values: long matches", 333, 211, 2, 0},
        {"sixteen values, literals above 143", 1200, 64, 16, 0},
        {"one value: runs of 258", 1000, 50, 1, 0},
        {"period just inside the window", 1200, 40, 0, 32760},
        {"period just beyond the window", 1200, 40, 0, 32771},
        {"short period", 99, 300, 0, 7},
    };
    uint32_t state = 2024;
    // The fixed seed makes each run draw the same bytes. The state carries on from case to case,
    // so inserting or reordering cases changes the data of those that follow.
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes rgb(size_t(c.width) * size_t(c.height) * 3);
        if (c.modulo != 0) {
            // The offset puts sixteen values at 140 to 155, on both sides of 143, so literals of 8
            // and 9 bits both occur. A modulo of 1 gives the constant 200 without drawing a
            // number.
            for (auto& b : rgb) b = static_cast<uint8_t>(c.modulo == 1 ? 200 : (next() >> 24) % c.modulo + 140);
        } else {
            Bytes pattern(c.period);
            for (auto& b : pattern) b = static_cast<uint8_t>(next() >> 24);
            for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = pattern[i % c.period];
        }
        expect_same_png(c.width, c.height, rgb);
    }
}

}  // namespace
