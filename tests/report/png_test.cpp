// The encoder's output read back by independent readers: Python's zlib for
// the deflate and zlib streams and the CRC, PIL for whole PNG files, and a
// small fixed-code token reader (in Python, written from the deflate format)
// that shows which matches the compressor chose.
#include "report/png.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

using zqw_test::run_python;

namespace {

using Bytes = std::vector<uint8_t>;

// Feeds the compressor, checksum and PNG functions with chosen inputs and lets Python judge what
// comes out. A test packs all its cases into one string of length-prefixed blobs, runs one script
// on it and reads back one line per case in the same order. The order of blobs within a case is
// therefore a contract with the script: data, raw stream and zlib stream for deflate, file and
// pixels for PNG. Smaller tests compare fixed hex strings, the state of the bit writer and known
// checksums directly. The random inputs come from fixed seeds, so each run sees the same bytes.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string hex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

// Blobs for a Python script on standard input: each as an 8-byte
// little-endian length and its bytes.
void add_blob(std::string& stream, const Bytes& b) {
    // A 64-bit count matches the '<Q' that the reader unpacks, whatever the width of size_t.
    uint64_t n = b.size();
    for (int i = 0; i < 8; ++i) stream += static_cast<char>((n >> (8 * i)) & 0xFF);
    stream.append(b.begin(), b.end());
}

// This text is placed in front of each checking script. It defines a generator that yields the
// blobs in the order they were added, and it ends with a line break so that the next script starts
// on a line of its own.
const char blob_reader[] = R"PY(
import struct, sys
def blobs():
    data = sys.stdin.buffer.read()
    i = 0
    while i < len(data):
        n = struct.unpack('<Q', data[i:i + 8])[0]
        i += 8
        yield data[i:i + n]
        i += n
)PY";

// A deterministic byte generator, so that failures can be reproduced.
Bytes pseudo_random(size_t n, uint32_t seed, uint32_t modulo = 256) {
    Bytes out(n);
    uint32_t x = seed;
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        // The top byte of the state is used, as the low bits of such a generator repeat with short
        // periods. The modulo bounds the values: 200 gives 0 to 199.
        b = static_cast<uint8_t>((x >> 24) % modulo);
    }
    return out;
}

Bytes deflate(const Bytes& data) {
    Bytes out = {0xEE};  // must be replaced, not appended to
    deflate_fixed(data.data(), data.size(), out);
    return out;
}

Bytes zlib_of(const Bytes& data) {
    // A literal costs at most 9 bits, so n bytes need at most n + n / 8 and a little for the
    // header, the end code and the checksum; 128 bytes more than cover that.
    uint32_t cap = static_cast<uint32_t>(data.size() + data.size() / 8 + 128);
    Bytes out(cap);
    // cap goes in as the room available and comes back as the length written, which the resize
    // then uses. A fatal assertion is not possible here, because it needs a function that returns
    // nothing.
    EXPECT_EQ(zlib_compress(out.data(), &cap, data.data(), static_cast<uint32_t>(data.size()), 6), 0);
    out.resize(cap);
    return out;
}

// Reads each raw deflate stream with zlib and with the token reader, and
// prints per case: "ok", the literal count and every match as
// position:length:distance.
const char deflate_checker[] = R"PY(
import zlib
LB = [3,4,5,6,7,8,9,10,11,13,15,17,19,23,27,31,35,43,51,59,67,83,99,115,131,163,195,227,258]
LE = [0]*8 + [1]*4 + [2]*4 + [3]*4 + [4]*4 + [5]*4 + [0]
DB = [1,2,3,4,5,7,9,13,17,25,33,49,65,97,129,193,257,385,513,769,1025,1537,2049,3073,4097,6145,8193,12289,16385,24577]
DE = [0] * 4 + [k // 2 - 1 for k in range(4, 30)]
class Reader:
    def __init__(self, b): self.b, self.pos = b, 0
    def bit(self):
        v = (self.b[self.pos >> 3] >> (self.pos & 7)) & 1
        self.pos += 1
        return v
    def bits(self, n): return sum(self.bit() << k for k in range(n))
    def code(self, n):
        v = 0
        for _ in range(n): v = (v << 1) | self.bit()
        return v
def symbol(r):
    c = r.code(7)
    if c <= 0x17: return 256 + c
    c = (c << 1) | r.bit()
    if 0x30 <= c <= 0xBF: return c - 0x30
    if 0xC0 <= c <= 0xC7: return 280 + c - 0xC0
    c = (c << 1) | r.bit()
    return 144 + c - 0x190
def tokens(raw):
    r = Reader(raw)
    assert r.bits(1) == 1 and r.bits(2) == 1, 'not one final fixed block'
    out, literals, matches = bytearray(), 0, []
    while True:
        s = symbol(r)
        if s < 256:
            out.append(s); literals += 1
        elif s == 256:
            break
        else:
            i = s - 257
            length = LB[i] + r.bits(LE[i])
            d = r.code(5)
            dist = DB[d] + r.bits(DE[d])
            assert 1 <= dist <= len(out) and dist <= 32768, 'bad distance'
            matches.append('%d:%d:%d' % (len(out), length, dist))
            for _ in range(length): out.append(out[-dist])
    assert (r.pos + 7) // 8 == len(raw), 'bytes after the end of the block'
    assert r.pos % 8 == 0 or raw[-1] >> (r.pos % 8) == 0, 'padding bits not zero'
    return bytes(out), literals, matches
items = list(blobs())
for k in range(0, len(items), 3):
    data, raw, z = items[k], items[k + 1], items[k + 2]
    try:
        assert zlib.decompress(raw, -15) == data, 'zlib inflates other bytes'
        assert zlib.decompress(z) == data, 'zlib stream inflates other bytes'
        assert z[:2] == b'\x78\x9c' and z[2:-4] == raw, 'zlib framing'
        out, literals, matches = tokens(raw)
        assert out == data, 'token reader gives other bytes'
        print('ok lit=%d m=%s' % (literals, ','.join(matches)))
    except Exception as e:
        print('FAIL', e)
)PY";

// The expected strings show which matches were chosen, not only that the data survives. That ties
// down the window limit, the limit of 128 candidates and the preference for the nearest of equal
// matches.
TEST(Deflate, StreamsInflateWithZlibAndChooseTheExpectedMatches) {
    // Three bytes seen once at position 0 and again `gap` bytes later, with
    // filler that cannot match them (filler bytes stay below 200).
    auto repeat_after = [](size_t gap) {
        Bytes d = {250, 251, 252};
        // Three bytes and gap - 3 of filler place the second copy exactly at position gap, so the
        // distance between the copies equals gap.
        Bytes filler = pseudo_random(gap - 3, 7, 200);
        d.insert(d.end(), filler.begin(), filler.end());
        d.insert(d.end(), {250, 251, 252});
        return d;
    };
    // A long unique run S at the start, `copies` short "ABC"+x repeats that
    // share S's first hash, then S again: the walk reaches S only when it is
    // among the 128 most recent candidates.
    const Bytes S = [] {
        Bytes s = bytes_of("ABC");
        // Thirty consecutive values after ABC make S 33 bytes long, without a repeated three-byte
        // group inside it.
        for (int i = 0; i < 30; ++i) s.push_back(static_cast<uint8_t>('a' + i));
        return s;
    }();
    auto chain_of = [&](int copies) {
        Bytes d = S;
        // The fourth byte differs in each copy, so neighbouring copies match in three bytes and no
        // more. With at most 128 copies it runs from 0x80 to 0xFF without wrapping. For 127 copies
        // the second S starts at 33 + 127 * 4 = 541, which is also its distance from the first.
        for (int k = 0; k < copies; ++k) d.insert(d.end(), {'A', 'B', 'C', static_cast<uint8_t>(0x80 + k)});
        d.insert(d.end(), S.begin(), S.end());
        return d;
    };
    // At 40000 bytes the block is longer than the 32768-byte window, so its second copy lies out
    // of reach of the first, and the token reader rejects a longer distance.
    Bytes block = pseudo_random(40000, 3);
    Bytes twice = block;
    twice.insert(twice.end(), block.begin(), block.end());
    Bytes all_values;
    // The first 256 bytes have no earlier copy and stay literals. The other 512 repeat at distance
    // 256 and split into a match of 258, the longest allowed, and one of 254.
    for (int r = 0; r < 3; ++r)
        for (int v = 0; v < 256; ++v) all_values.push_back(static_cast<uint8_t>(v));
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "beat " + std::to_string(i % 37) + " at 0." + std::to_string(i % 9) + " s\n";

    struct Case {
        const char* why;
        Bytes data;
        std::string expect;     // a part of the checker's line that must appear
        std::string forbidden;  // and one that must not, when not empty
    };
    const std::vector<Case> cases = {
        {"empty input", {}, "ok lit=0 m=\n", ""},
        {"one byte", {0x41}, "ok lit=1 m=\n", ""},
        {"one byte with a 9-bit code", {0xFF}, "ok lit=1 m=\n", ""},
        {"259 equal bytes: a literal, then one match of 258 at distance 1", Bytes(259, 'a'), "ok lit=1 m=1:258:1\n", ""},
        {"a long run: matches of 258 back to back", Bytes(100000, 0), "m=1:258:1,259:258:1,517:258:1,", ""},
        {"random bytes", pseudo_random(100000, 1), "ok", ""},
        {"every byte value, literal codes of 8 and 9 bits", all_values, "ok lit=256 m=256:258:256,514:254:256\n", ""},
        {"text with repeats", bytes_of(text), "ok", ""},
        {"a block repeated beyond the window: no reference reaches back that far", twice, "ok", ""},
        {"a match at distance 32768 is found", repeat_after(32768), "32768:3:32768\n", ""},
        {"a match at distance 32769 is not", repeat_after(32769), "ok", ":32769"},
        {"S is the 128th candidate: found", chain_of(127), "," + std::to_string(33 + 127 * 4) + ":33:" + std::to_string(33 + 127 * 4) + "\n", ""},
        {"S is the 129th candidate: only the nearest 3-byte match", chain_of(128), "," + std::to_string(33 + 128 * 4) + ":3:4,", ""},
    };
    std::string input;
    for (const Case& c : cases) {
        // The script takes the blobs in groups of three, so these calls must keep their number and
        // order.
        add_blob(input, c.data);
        add_blob(input, deflate(c.data));
        add_blob(input, zlib_of(c.data));
    }
    auto r = run_python(std::string(blob_reader) + deflate_checker, input);
    // The script catches the failure of a single case and prints FAIL for it, so a bad exit code
    // means that the script itself broke down.
    ASSERT_EQ(r.exit_code, 0) << r.out;
    size_t at = 0;
    for (const Case& c : cases) {
        size_t end = r.out.find('\n', at);
        ASSERT_NE(end, std::string::npos) << c.why << ": no line from the checker";
        // The line keeps its line break, so an expected text that ends in one also fixes where the
        // list of matches ends.
        std::string line = r.out.substr(at, end + 1 - at);
        at = end + 1;
        // Searching backwards from position 0 can only match at the start, which makes this a test
        // for the prefix.
        EXPECT_EQ(line.rfind("ok", 0), 0u) << c.why << ": " << line;
        EXPECT_NE(line.find(c.expect), std::string::npos) << c.why << ": " << line.substr(0, 300);
        if (!c.forbidden.empty()) {
            EXPECT_EQ(line.find(c.forbidden), std::string::npos) << c.why;
        }
    }
}

TEST(Deflate, EmptyInputAndItsZlibStream) {
    // Three header bits and the seven zero bits of the end code make ten bits: 03 holds the header
    // and 00 the rest with its padding.
    EXPECT_EQ(hex(deflate({})), "0300");
    EXPECT_EQ(hex(zlib_of({})), "789c030000000001") << "Adler-32 of nothing is 1";
    // The 31 bits are 3 of header, 8 for the literal, 8 for length 258, 5 for distance 1 and 7 for
    // the end, so four bytes are enough for 259.
    EXPECT_EQ(hex(deflate(Bytes(259, 'a'))), "4b1c0500");
}

TEST(DeflateBits, LeastSignificantFirstAndHuffmanCodesReversed) {
    DeflateBitWriter w;
    put_bits(w, 5, 3);
    // Together these are 35 bits: four whole bytes leave and three bits stay. They are the top
    // bits of 0xD, 110, hence 6 in the buffer. An accumulator of only 32 bits would lose them.
    put_bits(w, 0xDEADBEEF, 32);  // all 32 bits, on top of 3 pending ones
    EXPECT_EQ(hex(w.out), "7df76df5");
    EXPECT_EQ(w.bit_buffer, 0x06u);
    EXPECT_EQ(w.bit_count, 3);

    DeflateBitWriter h;
    // The code 110 fills the low three bits as 011. Five bits of 0x191, sent as 1, 1, 0, 0, 1,
    // complete the byte 0x9b, and the remaining 0, 0, 0, 1 wait in the buffer as 8.
    put_huffman(h, 0b110, 3);
    put_huffman(h, 0x191, 9);
    EXPECT_EQ(hex(h.out), "9b");
    EXPECT_EQ(h.bit_buffer, 0x08u);
    EXPECT_EQ(h.bit_count, 4);
}

TEST(ZlibCompress, RefusesABufferOneByteTooSmallAndChangesNothing) {
    const Bytes data = bytes_of("hello hello hello hello");
    const Bytes whole = zlib_of(data);
    uint32_t exact = static_cast<uint32_t>(whole.size());

    // The fill value makes a write visible: after the refused call the whole buffer must still
    // hold it, and the size must be as it was passed in.
    Bytes dest(exact, 0xAB);
    uint32_t too_small = exact - 1;
    EXPECT_EQ(zlib_compress(dest.data(), &too_small, data.data(), static_cast<uint32_t>(data.size()), 6), -1);
    EXPECT_EQ(too_small, exact - 1);
    EXPECT_EQ(dest, Bytes(exact, 0xAB));

    uint32_t fits = exact;
    // The same data was compressed with level 6 above, so equal bytes at level 9 show that the
    // level has no effect. A buffer of exactly the needed size must be accepted.
    EXPECT_EQ(zlib_compress(dest.data(), &fits, data.data(), static_cast<uint32_t>(data.size()), 9), 0)
        << "the level is ignored";
    EXPECT_EQ(fits, exact);
    EXPECT_EQ(dest, whole);
}

TEST(Crc32, KnownValuesChainingAndZlibAgreement) {
    const Bytes iend = bytes_of("IEND"), check = bytes_of("123456789");
    EXPECT_EQ(crc32(0, iend.data(), 4), 0xAE426082u) << "the CRC after every empty IEND chunk";
    EXPECT_EQ(crc32(0, check.data(), 9), 0xCBF43926u) << "the standard check value";
    EXPECT_EQ(crc32(0x12345678u, nullptr, 10), 0u) << "a null buffer gives 0";
    EXPECT_EQ(crc32(0x12345678u, check.data(), 0), 0x12345678u) << "no bytes: the crc given";
    // A finished checksum can be passed in to continue: the first four digits and then the other
    // five give the same value as all nine at once.
    EXPECT_EQ(crc32(crc32(0, check.data(), 4), check.data() + 4, 5), 0xCBF43926u);

    const Bytes data = pseudo_random(5000, 11);
    // Python prints the checksum as an unsigned decimal number, the same form that to_string gives
    // for a uint32_t.
    auto r = run_python(std::string(blob_reader) + "import zlib\nprint(zlib.crc32(next(blobs())))\n",
                        [&] { std::string s; add_blob(s, data); return s; }());
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::to_string(crc32(0, data.data(), 5000)) + "\n");
}

TEST(Crc32, FirstUseFromSeveralThreadsAtOnce) {
    const Bytes check = bytes_of("123456789");
    // The vector has its full size before the first thread starts, and each thread writes only its
    // own element, so the threads share nothing but input they read.
    std::vector<uint32_t> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = crc32(0, check.data(), 9); });
    for (auto& t : threads) t.join();
    for (uint32_t v : got) EXPECT_EQ(v, 0xCBF43926u);
}

// Each PNG is read by PIL and, chunk by chunk, by a plain parser that checks
// every CRC with zlib.crc32 and inflates the IDAT with zlib.
const char png_checker[] = R"PY(
import io, struct, zlib
from PIL import Image
items = list(blobs())
for k in range(0, len(items), 2):
    png, pixels = items[k], items[k + 1]
    try:
        assert png[:8] == b'\x89PNG\r\n\x1a\n', 'signature'
        i, chunks = 8, []
        while i < len(png):
            n = struct.unpack('>I', png[i:i + 4])[0]
            kind, body = png[i + 4:i + 8], png[i + 8:i + 8 + n]
            crc = struct.unpack('>I', png[i + 8 + n:i + 12 + n])[0]
            assert crc == zlib.crc32(kind + body), 'CRC of ' + kind.decode()
            chunks.append((kind, body))
            i += 12 + n
        assert [c[0] for c in chunks] == [b'IHDR', b'IDAT', b'IEND'], 'chunk list'
        w, h, depth, colour, comp, filt, lace = struct.unpack('>IIBBBBB', chunks[0][1])
        assert (depth, colour, comp, filt, lace) == (8, 2, 0, 0, 0), 'IHDR fields'
        raw = zlib.decompress(chunks[1][1])
        assert raw == b''.join(b'\x00' + pixels[y * w * 3:(y + 1) * w * 3] for y in range(h)), 'IDAT rows'
        if w > 0 and h > 0:
            img = Image.open(io.BytesIO(png))
            img.load()
            assert img.mode == 'RGB' and img.size == (w, h), 'PIL sees %s %s' % (img.mode, img.size)
            assert img.tobytes() == pixels, 'PIL pixels differ'
        print('ok %dx%d' % (w, h))
    except Exception as e:
        print('FAIL', e)
)PY";

// The checker looks at each file twice, through PIL and through its own chunk parser, since PIL
// alone would not show how the file is laid out. An image without pixels skips the PIL part.
TEST(PngEncode, StandardReadersSeeTheSamePixels) {
    struct Case {
        const char* why;
        uint32_t width;
        int32_t height;
        Bytes rgb;
    };
    Bytes gradient(1200 * 480 * 3);
    // Each channel rises with the column at its own rate, x / 8, 2x / 8 and 3x / 8 cut to a byte,
    // so column 1199 holds 149, 43 and 193. The rows are equal, which gives the compressor long
    // repeats.
    for (size_t i = 0; i < gradient.size(); ++i) gradient[i] = static_cast<uint8_t>((i / 3 % 1200) * (i % 3 + 1) / 8);
    const std::vector<Case> cases = {
        {"one pixel", 1, 1, {10, 200, 30}},
        {"a few pixels, rows kept apart", 3, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}},
        {"one column", 1, 50, pseudo_random(150, 5)},
        {"a web-sized picture with long runs", 1200, 480, gradient},
        {"noise, barely compressible", 97, 61, pseudo_random(97 * 61 * 3, 9)},
        {"height 0: an IDAT holding the stream of nothing", 5, 0, {}},
    };
    std::string input;
    // The files are kept after the Python run because the checks at the end look at the bytes of
    // the first and the last one, so those two cases must keep their places in the table.
    std::vector<Bytes> pngs;
    for (const Case& c : cases) {
        pngs.push_back(png_encode_rgb(c.width, c.height, c.rgb));
        add_blob(input, pngs.back());
        add_blob(input, c.rgb);
    }
    auto r = run_python(std::string(blob_reader) + png_checker, input);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    size_t at = 0;
    for (const Case& c : cases) {
        size_t end = r.out.find('\n', at);
        ASSERT_NE(end, std::string::npos) << c.why;
        // The size in the answer ties each line to its case, so an answer for an image of another
        // size would not pass.
        EXPECT_EQ(r.out.substr(at, end - at), "ok " + std::to_string(c.width) + "x" + std::to_string(c.height))
            << c.why;
        at = end + 1;
    }

    // One pixel: the IHDR data right after the signature and chunk header.
    const Bytes& one = pngs[0];
    // 8 bytes of signature, 4 of length, 4 of type and 13 of data make 29, the end of the range
    // read next.
    ASSERT_GE(one.size(), 29u);
    EXPECT_EQ(hex(Bytes(one.begin() + 8, one.begin() + 29)), "0000000d49484452" "00000001000000010802000000");
    // Height 0: the IDAT holds exactly the zlib stream of nothing, then IEND.
    const Bytes& empty = pngs.back();
    // Offset 33 is the signature plus the whole IHDR chunk of 4 + 4 + 13 + 4 bytes. The IDAT
    // length is 8: two header bytes, two of deflate data and four of Adler-32.
    EXPECT_EQ(hex(Bytes(empty.begin() + 33, empty.end())),
              "00000008" "49444154" "789c030000000001" "480689d2" "00000000" "49454e44" "ae426082");
}

}  // namespace
