#include "report/png.h"

#include <algorithm>
#include <array>

namespace {

// RFC 1951, section 3.2.5: length codes 257..285 and distance codes 0..29.
constexpr uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t distance_base[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                        33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

constexpr int32_t hash_size = 32768;
constexpr int32_t window_size = 32768;
constexpr int32_t max_chain = 128;
constexpr int32_t max_match = 258;
constexpr int32_t min_match = 3;

uint32_t hash3(const uint8_t* p) {
    return ((static_cast<uint32_t>(p[0]) << 10) ^ (static_cast<uint32_t>(p[1]) << 5) ^ p[2]) & 0x7FFF;
}

void put_literal(DeflateBitWriter& w, uint8_t b) {
    if (b < 144)
        put_huffman(w, 0x30u + b, 8);
    else
        put_huffman(w, 0x190u + (b - 144u), 9);
}

// The largest index whose base is <= value.
template <size_t N>
int32_t code_index(const uint16_t (&base)[N], int32_t value) {
    int32_t i = static_cast<int32_t>(N) - 1;
    while (base[i] > value) --i;
    return i;
}

void put_match(DeflateBitWriter& w, int32_t length, int32_t distance) {
    int32_t i = code_index(length_base, length);
    uint32_t symbol = 257u + static_cast<uint32_t>(i);
    if (symbol <= 279)
        put_huffman(w, symbol - 256u, 7);
    else
        put_huffman(w, 0xC0u + (symbol - 280u), 8);
    if (length_extra[i] > 0) put_bits(w, static_cast<uint32_t>(length - length_base[i]), length_extra[i]);
    int32_t j = code_index(distance_base, distance);
    put_huffman(w, static_cast<uint32_t>(j), 5);
    if (distance_extra[j] > 0) put_bits(w, static_cast<uint32_t>(distance - distance_base[j]), distance_extra[j]);
}

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

uint32_t adler32(const uint8_t* data, uint32_t len) {
    uint32_t a = 1, b = 0;
    for (uint32_t i = 0; i < len; ++i) {
        a = (a + data[i]) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

// Filled on first use; a function-local static is initialised exactly once
// even when two image jobs make their first call together.
const std::array<uint32_t, 256>& crc_table() {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

}  // namespace

void put_bits(DeflateBitWriter& w, uint32_t value, int32_t n) {
    // Up to 7 bits may be pending, so more than 24 new ones would not fit in
    // the 32-bit buffer: such a call goes in two halves.
    if (n > 24) {
        put_bits(w, value & 0xFFFFu, 16);
        put_bits(w, value >> 16, n - 16);
        return;
    }
    if (n <= 0) return;
    w.bit_buffer |= (value & ((1u << n) - 1u)) << w.bit_count;
    w.bit_count += n;
    while (w.bit_count >= 8) {
        w.out.push_back(static_cast<uint8_t>(w.bit_buffer & 0xFFu));
        w.bit_buffer >>= 8;
        w.bit_count -= 8;
    }
}

void put_huffman(DeflateBitWriter& w, uint32_t code, int32_t n) {
    uint32_t reversed = 0;
    for (int32_t i = 0; i < n; ++i) reversed |= ((code >> i) & 1u) << (n - 1 - i);
    put_bits(w, reversed, n);
}

void deflate_fixed(const uint8_t* data, size_t len, std::vector<uint8_t>& out) {
    DeflateBitWriter w;
    w.out.reserve(len + len / 8 + 16);  // at most 9 bits a byte plus the framing
    put_bits(w, 1, 1);  // BFINAL: this is the only block
    put_bits(w, 1, 2);  // BTYPE 01: fixed Huffman codes

    std::vector<int32_t> head(hash_size, -1);
    std::vector<int32_t> prev(std::max<size_t>(len, 1), -1);
    auto insert = [&](size_t p) {
        if (p + min_match > len) return;
        uint32_t h = hash3(data + p);
        prev[p] = head[h];
        head[h] = static_cast<int32_t>(p);
    };

    size_t p = 0;
    while (p < len) {
        if (p + min_match > len || head[hash3(data + p)] < 0) {
            put_literal(w, data[p]);
            insert(p);
            ++p;
            continue;
        }
        const int32_t max_len = static_cast<int32_t>(std::min<size_t>(len - p, max_match));
        int32_t best_len = 0, best_dist = 0;
        int32_t tries = 0;
        for (int32_t c = head[hash3(data + p)]; c >= 0 && tries < max_chain; c = prev[c], ++tries) {
            const int32_t dist = static_cast<int32_t>(p) - c;
            // Chains run from newer to older positions, so every later
            // candidate lies even further back.
            if (dist > window_size) break;
            int32_t count = 0;
            while (count < max_len && data[c + count] == data[p + count]) ++count;
            if (count > best_len) {
                best_len = count;
                best_dist = dist;
                if (count == max_len) break;
            }
        }
        if (best_len < min_match) {
            put_literal(w, data[p]);
            insert(p);
            ++p;
            continue;
        }
        put_match(w, best_len, best_dist);
        for (int32_t k = 0; k < best_len; ++k) insert(p + k);
        p += best_len;
    }
    put_huffman(w, 0, 7);  // end of block
    if (w.bit_count > 0) w.out.push_back(static_cast<uint8_t>(w.bit_buffer & 0xFFu));
    out = std::move(w.out);
}

int32_t zlib_compress(uint8_t* dest, uint32_t* dest_len, const uint8_t* src, uint32_t src_len, int32_t /*level*/) {
    std::vector<uint8_t> deflated;
    deflate_fixed(src, src_len, deflated);
    const uint32_t adler = adler32(src, src_len);
    const uint64_t total = static_cast<uint64_t>(deflated.size()) + 6;
    if (*dest_len < total) return -1;
    dest[0] = 0x78;  // deflate, 32 KiB window
    dest[1] = 0x9C;  // default level; header check bits make 0x789C a multiple of 31
    std::copy(deflated.begin(), deflated.end(), dest + 2);
    uint8_t* tail = dest + 2 + deflated.size();
    tail[0] = static_cast<uint8_t>(adler >> 24);
    tail[1] = static_cast<uint8_t>(adler >> 16);
    tail[2] = static_cast<uint8_t>(adler >> 8);
    tail[3] = static_cast<uint8_t>(adler);
    *dest_len = static_cast<uint32_t>(total);
    return 0;
}

uint32_t crc32(uint32_t crc, const uint8_t* buf, uint32_t len) {
    if (!buf) return 0;
    const std::array<uint32_t, 256>& table = crc_table();
    if (len == 0) return crc;
    uint32_t c = ~crc;
    for (uint32_t i = 0; i < len; ++i) c = table[(c ^ buf[i]) & 0xFFu] ^ (c >> 8);
    return ~c;
}

void png_write_chunk(std::vector<uint8_t>& png, const char type[4], const uint8_t* data, uint32_t len) {
    put_be32(png, len);
    const size_t type_at = png.size();
    png.insert(png.end(), type, type + 4);
    if (len > 0) png.insert(png.end(), data, data + len);
    put_be32(png, crc32(0, png.data() + type_at, len + 4));
}

std::vector<uint8_t> png_encode_rgb(uint32_t width, int32_t height, const std::vector<uint8_t>& rgb) {
    const size_t rows = height > 0 ? static_cast<size_t>(height) : 0;
    const size_t row_bytes = static_cast<size_t>(width) * 3;
    std::vector<uint8_t> raw;
    raw.reserve((row_bytes + 1) * rows);
    for (size_t y = 0; y < rows; ++y) {
        raw.push_back(0);  // filter type: none
        const uint8_t* row = rgb.data() + y * row_bytes;
        raw.insert(raw.end(), row, row + row_bytes);
    }

    // Fixed codes never take more than 9 bits a byte plus 16 bits of block
    // framing and 6 bytes of zlib framing, so this capacity always suffices.
    const uint32_t raw_size = static_cast<uint32_t>(raw.size());
    uint32_t compressed_len = raw_size + 128 + raw_size / 8;
    std::vector<uint8_t> compressed(compressed_len, 0);
    zlib_compress(compressed.data(), &compressed_len, raw.data(), raw_size, 6);
    compressed.resize(compressed_len);

    std::vector<uint8_t> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, static_cast<uint32_t>(height));
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8 bits, truecolour RGB, deflate, no filter set, no interlace
    png_write_chunk(png, "IHDR", ihdr.data(), static_cast<uint32_t>(ihdr.size()));
    png_write_chunk(png, "IDAT", compressed.data(), compressed_len);
    png_write_chunk(png, "IEND", nullptr, 0);
    return png;
}
