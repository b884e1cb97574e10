/*
 * Turns ECG notification payloads into sample values and builds such frames from samples, next to
 * the identifiers and command bytes used to start the stream. The two functions mirror each other:
 * samples within the signed 24-bit range come back unchanged. The time stamp is written low byte
 * first, and decoding passes over it.
 */
#include "ble/pmd_protocol.h"

const blePlatform::Uuid pmdServiceUuid = "FB005C80-02E7-F387-1CAD-8ACD2D8DF0C8";
const blePlatform::Uuid pmdControlPointUuid = "FB005C81-02E7-F387-1CAD-8ACD2D8DF0C8";
const blePlatform::Uuid pmdDataUuid = "FB005C82-02E7-F387-1CAD-8ACD2D8DF0C8";

const uint8_t pmdRequestEcgSettings[2] = {0x01, 0x00};
const uint8_t pmdStartEcg[10] = {0x02, 0x00, 0x00, 0x01, 0x82, 0x00, 0x01, 0x01, 0x0E, 0x00};

std::vector<double> decodeEcgFrame(const uint8_t* bytes, size_t count) {
    std::vector<double> samples;
    if (count < pmdFrameHeaderBytes) return samples;
    if (bytes[0] != 0x00 || bytes[9] != 0x00) return samples;
    samples.reserve((count - pmdFrameHeaderBytes) / 3);
    // With 15 bytes only the sample at 10 to 12 is read, since 13 + 2 is not below 15.
    for (size_t i = pmdFrameHeaderBytes; i + 2 < count; i += 3) {
        // Bytes FF FF FF give 0xFFFFFF, which becomes -1 after the sign step.
        uint32_t raw = uint32_t(bytes[i]) | uint32_t(bytes[i + 1]) << 8 | uint32_t(bytes[i + 2]) << 16;
        // Sign-extend from bit 23.
        int32_t value = (raw & 0x800000u) ? int32_t(raw) - 0x1000000 : int32_t(raw);
        samples.push_back(double(value));
    }
    return samples;
}

blePlatform::Bytes encodeEcgFrame(uint64_t timeStamp, const std::vector<int32_t>& samples) {
    blePlatform::Bytes frame;
    frame.reserve(pmdFrameHeaderBytes + 3 * samples.size());
    frame.push_back(0x00);
    for (int k = 0; k < 8; ++k) frame.push_back(uint8_t(timeStamp >> (8 * k)));
    frame.push_back(0x00);
    for (int32_t s : samples) {
        uint32_t raw = uint32_t(s);
        frame.push_back(uint8_t(raw));
        frame.push_back(uint8_t(raw >> 8));
        frame.push_back(uint8_t(raw >> 16));
    }
    return frame;
}
