#pragma once
// A small self-contained image encoder: raw deflate (one final block, fixed
// Huffman codes, greedy hash-chain matching), the zlib wrapper, CRC-32 and an
// 8-bit RGB PNG writer. No state is kept between calls except the CRC table,
// which is built once and is safe to first use from several threads.
#include <cstddef>
#include <cstdint>
#include <vector>

// Bit sink of the compressor: bits go out least significant first.
struct DeflateBitWriter {
    std::vector<uint8_t> out;  // finished bytes
    uint32_t bit_buffer = 0;   // pending bits, the oldest in bit 0
    int32_t bit_count = 0;     // pending bits, 0..7 between calls
};

// Appends the low n bits of value (0 <= n <= 32), least significant first.
void put_bits(DeflateBitWriter& w, uint32_t value, int32_t n);
// Appends an n-bit Huffman code most significant bit first.
void put_huffman(DeflateBitWriter& w, uint32_t code, int32_t n);

// Replaces out with a complete raw deflate stream of data[0..len).
void deflate_fixed(const uint8_t* data, size_t len, std::vector<uint8_t>& out);

// A zlib stream of src into dest, whose capacity is *dest_len. Returns 0 and
// sets *dest_len to the stream's size, or returns -1 and changes nothing when
// it does not fit. level is accepted for the callers' sake and ignored.
int32_t zlib_compress(uint8_t* dest, uint32_t* dest_len, const uint8_t* src, uint32_t src_len, int32_t level);

// Running CRC-32 (the PNG/zlib polynomial): start with 0;
// crc32(crc32(0, a), b) is the CRC of a followed by b. A null buf gives 0.
uint32_t crc32(uint32_t crc, const uint8_t* buf, uint32_t len);

// Appends one chunk (length, type, data, CRC of type and data) to png.
void png_write_chunk(std::vector<uint8_t>& png, const char type[4], const uint8_t* data, uint32_t len);

// A complete PNG file of an 8-bit RGB image, rows top to bottom, 3 bytes per
// pixel, no gap between rows. rgb must hold at least width*height*3 bytes.
std::vector<uint8_t> png_encode_rgb(uint32_t width, int32_t height, const std::vector<uint8_t>& rgb);
