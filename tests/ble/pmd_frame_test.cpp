// Decoding the strap's ECG notifications, and the frames the simulated strap builds.
#include <gtest/gtest.h>

#include "ble/pmd_protocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds notification frames byte by byte and compares what the decoder makes of them with samples
// worked out by hand, then sends samples through the encoder and back. The frames share a valid
// ten-byte header: the measurement type at index 0, eight time stamp bytes, and the frame type at
// index 9. Samples follow as three-byte signed values, lowest byte first. The last test pins the
// command bytes and UUIDs.
Bytes header() { return Bytes{0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0x00}; }

Bytes withTail(Bytes frame, const Bytes& tail) {
    frame.insert(frame.end(), tail.begin(), tail.end());
    return frame;
}

TEST(DecodeEcgFrame, EdgeCases) {
    Bytes foreignType = withTail(header(), {1, 0, 0});
    // Only the one header byte differs from a frame that would decode to a sample, so an empty
    // result can come from nothing else.
    foreignType[0] = 0x01;
    Bytes foreignFrame = withTail(header(), {1, 0, 0});
    foreignFrame[9] = 0x01;
    struct Case {
        Bytes frame;
        std::vector<double> samples;
        const char* why;
    } cases[] = {
        {Bytes(9, 0x00), {}, "shorter than a header"},
        {foreignType, {}, "another measurement type"},
        {foreignFrame, {}, "another frame type"},
        {header(), {}, "a header alone"},
        {withTail(header(), {0x01, 0x00, 0x00}), {1.0}, "13 bytes: one sample"},
        {withTail(header(), {0x01, 0x00, 0x00, 0x07}), {1.0}, "14 bytes: a stray byte is ignored"},
        {withTail(header(), {0x01, 0x00, 0x00, 0x07, 0x07}), {1.0}, "15 bytes: two stray bytes are ignored"},
        {withTail(header(), {0x01, 0x00, 0x00, 0x02, 0x00, 0x00}), {1.0, 2.0}, "16 bytes: two samples, in order"},
        {withTail(header(), {0xFF, 0xFF, 0xFF}), {-1.0}, "sign bit set"},
        {withTail(header(), {0x00, 0x00, 0x80}), {-8388608.0}, "most negative"},
        {withTail(header(), {0xFF, 0xFF, 0x7F}), {8388607.0}, "most positive"},
        {withTail(header(), {0x34, 0x12, 0x00}), {4660.0}, "little-endian"},
    };
    for (const Case& c : cases) EXPECT_EQ(decodeEcgFrame(c.frame.data(), c.frame.size()), c.samples) << c.why;
}

TEST(DecodeEcgFrame, TheTimeStampPlaysNoPart) {
    Bytes a = withTail(header(), {0x10, 0x00, 0x00});
    Bytes b = a;
    // Stops short of index 9, since a changed frame type would make the decoder drop the frame.
    for (int i = 1; i <= 8; ++i) b[i] = 0xFF;
    EXPECT_EQ(decodeEcgFrame(a.data(), a.size()), decodeEcgFrame(b.data(), b.size()));
}

TEST(EncodeEcgFrame, DecodesBackToTheSamples) {
    // Includes both ends of the 24-bit range. A negative value tests the sign extension: -1234 is
    // FFFB2E in 24 bits, sent as 2E FB FF.
    std::vector<int32_t> samples = {0, 1, -1, 1234, -1234, 8388607, -8388608};
    Bytes frame = encodeEcgFrame(0x0102030405060708, samples);
    ASSERT_EQ(frame.size(), pmdFrameHeaderBytes + 3 * samples.size());
    EXPECT_EQ(frame[0], 0x00);
    EXPECT_EQ(frame[1], 0x08) << "time stamp little-endian";
    EXPECT_EQ(frame[8], 0x01);
    EXPECT_EQ(frame[9], 0x00);
    std::vector<double> back = decodeEcgFrame(frame.data(), frame.size());
    EXPECT_EQ(back, std::vector<double>(samples.begin(), samples.end()));
}

TEST(PmdCommands, BytesAsTheStrapExpectsThem) {
    EXPECT_EQ(Bytes(pmdRequestEcgSettings, pmdRequestEcgSettings + 2), (Bytes{0x01, 0x00}));
    EXPECT_EQ(Bytes(pmdStartEcg, pmdStartEcg + 10), (Bytes{0x02, 0x00, 0x00, 0x01, 0x82, 0x00, 0x01, 0x01, 0x0E, 0x00}));
    // The three UUIDs differ only in the last digit of the first group, so a mix-up is easy to
    // overlook.
    EXPECT_EQ(pmdServiceUuid, "FB005C80-02E7-F387-1CAD-8ACD2D8DF0C8");
    EXPECT_EQ(pmdControlPointUuid, "FB005C81-02E7-F387-1CAD-8ACD2D8DF0C8");
    EXPECT_EQ(pmdDataUuid, "FB005C82-02E7-F387-1CAD-8ACD2D8DF0C8");
}

}  // namespace
