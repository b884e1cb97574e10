#include "report/png.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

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

// The low n bits of code in reverse order: Huffman codes go out most
// significant bit first into a least-significant-first stream.
constexpr uint32_t reversed(uint32_t code, int32_t n) {
    uint32_t r = 0;
    for (int32_t i = 0; i < n; ++i) r |= ((code >> i) & 1u) << (n - 1 - i);
    return r;
}

// The largest index whose base is <= value.
template <size_t N>
constexpr int32_t code_index(const uint16_t (&base)[N], int32_t value) {
    int32_t i = static_cast<int32_t>(N) - 1;
    while (base[i] > value) --i;
    return i;
}

// A symbol's bits as they enter the stream (code reversed, then any extra
// bits), and how many there are.
struct Bits {
    uint32_t value = 0;
    int32_t count = 0;
};

// Every literal, every match length 3..258 (symbol and extra bits) and every
// distance code, worked out once instead of per symbol.
struct FixedCodes {
    Bits literal[256];
    Bits length[max_match + 1];
    Bits distance_code[30];
    uint8_t distance_index[512];  // distance - 1 below 256, else 256 + ((distance - 1) >> 7)

    constexpr FixedCodes() {
        for (uint32_t b = 0; b < 256; ++b)
            literal[b] = b < 144 ? Bits{reversed(0x30u + b, 8), 8} : Bits{reversed(0x190u + (b - 144u), 9), 9};
        for (int32_t len = min_match; len <= max_match; ++len) {
            const int32_t i = code_index(length_base, len);
            const uint32_t symbol = 257u + static_cast<uint32_t>(i);
            Bits b = symbol <= 279 ? Bits{reversed(symbol - 256u, 7), 7} : Bits{reversed(0xC0u + (symbol - 280u), 8), 8};
            b.value |= static_cast<uint32_t>(len - length_base[i]) << b.count;
            b.count += length_extra[i];
            length[len] = b;
        }
        for (int32_t j = 0; j < 30; ++j) distance_code[j] = Bits{reversed(static_cast<uint32_t>(j), 5), 5};
        for (int32_t d = 1; d <= 256; ++d) distance_index[d - 1] = static_cast<uint8_t>(code_index(distance_base, d));
        for (int32_t k = 2; k < 256; ++k)
            distance_index[256 + k] = static_cast<uint8_t>(code_index(distance_base, (k << 7) + 1));
        distance_index[256] = distance_index[257] = 0;  // never used: distances of 257 and more have k >= 2
    }

    Bits match_distance(int32_t distance) const {
        const uint32_t d = static_cast<uint32_t>(distance - 1);
        const int32_t j = d < 256 ? distance_index[d] : distance_index[256 + (d >> 7)];
        Bits b = distance_code[j];
        b.value |= static_cast<uint32_t>(distance - distance_base[j]) << b.count;
        b.count += distance_extra[j];
        return b;
    }
};

constexpr FixedCodes fixed_codes;

// The compressor's own bit sink: a 64-bit buffer emptied 32 bits at a time
// into a buffer sized for the worst case, so no call checks for room. The
// bits are the same, in the same order, as put_bits writes them.
class StreamBits {
public:
    explicit StreamBits(uint8_t* out) : out_(out), at_(out) {}

    // n <= 32; at most 31 bits are pending before the call.
    void put(uint32_t value, int32_t n) {
        buffer_ |= static_cast<uint64_t>(value) << count_;
        count_ += n;
        if (count_ >= 32) {
            for (int k = 0; k < 4; ++k) at_[k] = static_cast<uint8_t>(buffer_ >> (8 * k));
            at_ += 4;
            buffer_ >>= 32;
            count_ -= 32;
        }
    }
    void put(Bits b) { put(b.value, b.count); }

    // Writes out what is pending, the last partial byte padded with zeros;
    // returns the number of bytes written in all.
    size_t finish() {
        for (; count_ > 0; count_ -= 8, buffer_ >>= 8) *at_++ = static_cast<uint8_t>(buffer_);
        count_ = 0;
        return static_cast<size_t>(at_ - out_);
    }

private:
    uint8_t* out_;
    uint8_t* at_;
    uint64_t buffer_ = 0;
    int32_t count_ = 0;
};

// Number of equal bytes at a and b, up to limit, compared eight at a time.
int32_t equal_bytes(const uint8_t* a, const uint8_t* b, int32_t limit) {
    int32_t n = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; n + 8 <= limit; n += 8) {
            uint64_t x, y;
            std::memcpy(&x, a + n, 8);
            std::memcpy(&y, b + n, 8);
            if (x != y) return n + std::countr_zero(x ^ y) / 8;
        }
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Both sums stay below 2^32 for 5552 bytes between reductions, so the
// modulo is taken once per block instead of twice per byte.
uint32_t adler32(const uint8_t* data, uint32_t len) {
    constexpr uint32_t mod = 65521, block = 5552;
    uint32_t a = 1, b = 0;
    while (len > 0) {
        const uint32_t n = std::min(len, block);
        for (uint32_t i = 0; i < n; ++i) {
            a += data[i];
            b += a;
        }
        a %= mod;
        b %= mod;
        data += n;
        len -= n;
    }
    return (b << 16) | a;
}

// Eight tables: table k gives the CRC of a byte followed by k zero bytes, so
// eight bytes are folded in with eight look-ups and no carried dependency
// between them. Filled on first use; a function-local static is initialised
// exactly once even when two image jobs make their first call together.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;
const CrcTables& crc_tables() {
    static const CrcTables tables = [] {
        CrcTables t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (size_t k = 1; k < 8; ++k) t[k][i] = t[0][t[k - 1][i] & 0xFFu] ^ (t[k - 1][i] >> 8);
        return t;
    }();
    return tables;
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

void put_huffman(DeflateBitWriter& w, uint32_t code, int32_t n) { put_bits(w, reversed(code, n), n); }

void deflate_fixed(const uint8_t* data, size_t len, std::vector<uint8_t>& out) {
    // At most 9 bits a byte, the 10 bits of block header and end, and room
    // for the 4-byte stores of the bit sink.
    std::vector<uint8_t> stream(len + len / 8 + 16);
    StreamBits w(stream.data());
    w.put(1, 1);  // BFINAL: this is the only block
    w.put(1, 2);  // BTYPE 01: fixed Huffman codes

    // head: the newest position of each hash. prev: the position before p
    // with the same hash, kept for the last window_size positions only: a
    // search never follows a chain past a candidate that is further back than
    // the window, and an entry is overwritten only once its position is.
    // Entries are read only for positions that were inserted, so neither
    // table needs more filling than head's -1.
    std::vector<int32_t> head(hash_size, -1);
    const std::unique_ptr<int32_t[]> prev(new int32_t[window_size]);
    constexpr size_t window_mask = window_size - 1;
    const size_t hashed_end = len >= min_match ? len - min_match + 1 : 0;  // positions with three bytes left
    auto insert = [&](size_t p, uint32_t h) {
        prev[p & window_mask] = head[h];
        head[h] = static_cast<int32_t>(p);
    };

    size_t p = 0;
    while (p < len) {
        if (p >= hashed_end) {
            w.put(fixed_codes.literal[data[p]]);
            ++p;
            continue;
        }
        const uint32_t h = hash3(data + p);
        const uint8_t* const here = data + p;
        const int32_t max_len = static_cast<int32_t>(std::min<size_t>(len - p, max_match));
        int32_t best_len = 0, best_dist = 0;
        int32_t tries = 0;
        for (int32_t c = head[h]; c >= 0 && tries < max_chain; c = prev[static_cast<size_t>(c) & window_mask], ++tries) {
            const int32_t dist = static_cast<int32_t>(p) - c;
            // Chains run from newer to older positions, so every later
            // candidate lies even further back.
            if (dist > window_size) break;
            const uint8_t* const there = data + c;
            // Only a longer match counts, so a candidate that differs at
            // best_len cannot win (best_len < max_len here).
            if (there[best_len] != here[best_len]) continue;
            const int32_t count = equal_bytes(there, here, max_len);
            if (count > best_len) {
                best_len = count;
                best_dist = dist;
                if (count == max_len) break;
            }
        }
        if (best_len < min_match) {
            w.put(fixed_codes.literal[data[p]]);
            insert(p, h);
            ++p;
            continue;
        }
        w.put(fixed_codes.length[best_len]);
        w.put(fixed_codes.match_distance(best_dist));
        insert(p, h);
        const size_t end = std::min(p + static_cast<size_t>(best_len), hashed_end);
        for (size_t k = p + 1; k < end; ++k) insert(k, hash3(data + k));
        p += static_cast<size_t>(best_len);
    }
    w.put(0, 7);  // end of block: the 7-bit code 0
    stream.resize(w.finish());
    out = std::move(stream);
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
    const CrcTables& t = crc_tables();
    if (len == 0) return crc;
    uint32_t c = ~crc;
    for (; len >= 8; len -= 8, buf += 8) {
        const uint32_t lo = c ^ (uint32_t{buf[0]} | uint32_t{buf[1]} << 8 | uint32_t{buf[2]} << 16 | uint32_t{buf[3]} << 24);
        c = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^ t[3][buf[4]] ^
            t[2][buf[5]] ^ t[1][buf[6]] ^ t[0][buf[7]];
    }
    for (; len > 0; --len, ++buf) c = t[0][(c ^ *buf) & 0xFFu] ^ (c >> 8);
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
