/*
 * Plays the strap as a small state machine behind one mutex: writes and client configurations
 * change the state, and pool tasks look at it later to send answers and frames. A start command
 * begins a chain of tasks in which each frame schedules its successor, and the chain ends when the
 * measurement number it carries is no longer the current one. A second, endless chain polls for
 * requested link drops. The mutex is released before an event is raised, so a handler may call
 * back into the strap without deadlock.
 */
#include "strap.h"

#include <cstdio>
#include <mutex>

#include "ble/ble_sim_ecg.h"
#include "classes.h"
#include "faults.h"
#include "pool.h"
#include "report.h"

namespace fakewinrt {

const GUID pmdServiceUuid = guid("fb005c80-02e7-f387-1cad-8acd2d8df0c8");
const GUID pmdControlPointUuid = guid("fb005c81-02e7-f387-1cad-8acd2d8df0c8");
const GUID pmdDataUuid = guid("fb005c82-02e7-f387-1cad-8acd2d8df0c8");

namespace {

// 73 samples at 130 Hz.
constexpr auto framePeriod = std::chrono::microseconds(73 * 1000000 / 130);
constexpr std::chrono::milliseconds dropPoll{50};
// What the strap answers to "get measurement settings" (ECG: 130 Hz,
// 14 bits) and to "start measurement".
const std::vector<uint8_t> settingsAnswer = {0xF0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x82, 0x00, 0x01, 0x01, 0x0E, 0x00};
const std::vector<uint8_t> startAnswer = {0xF0, 0x02, 0x00, 0x00, 0x00};

struct StrapState {
    std::mutex mutex;
    bool started = false;
    bool connected = false;
    bool dataNotify = false;
    bool controlNotify = false;
    bool measuring = false;
    unsigned measurement = 0;  // raised at each start and end, so stale frames stop
    std::chrono::steady_clock::time_point measureStart;
    uint64_t frames = 0;
    uint64_t samples = 0;
    long dropSeen = 0;
    bool recordingWritten = false;
};

StrapState& strap() {
    static StrapState* s = new StrapState;
    return *s;
}

// Ends the link: as a peripheral does, the strap forgets its client
// configuration and stops measuring.
void endLinkLocked(StrapState& s) {
    // The caller holds s.mutex. The frame and sample totals are left alone, so numbering goes on
    // after a reconnect.
    s.connected = false;
    s.dataNotify = s.controlNotify = false;
    s.measuring = false;
    ++s.measurement;
}

void writeRecording() {
    if (reportFolder().empty()) return;
    FILE* f = _wfopen((reportFolder() + L"ecg.txt").c_str(), L"wb");
    if (!f) return;
    for (int32_t v : simEcgRecording()) std::fprintf(f, "%ld\n", long(v));
    std::fclose(f);
}

std::vector<uint8_t> frameBytes(uint64_t frame, uint64_t firstSample) {
    const std::vector<int32_t>& ecg = simEcgRecording();
    std::vector<uint8_t> bytes = {0x00};
    // For the first frame this is 73 * 1000000000 / 130 = 561538461. The loop below stores it
    // lowest byte first.
    uint64_t stamp = (firstSample + samplesPerFrame) * 1000000000ULL / 130;  // ns of the last sample
    for (int i = 0; i < 8; ++i) bytes.push_back(uint8_t(stamp >> (8 * i)));
    bytes.push_back(0x00);
    for (int i = 0; i < samplesPerFrame; ++i) {
        // The index wraps, so the recording loops. Each sample goes out as the low three bytes of
        // its two's complement form, lowest first: -2 becomes FE FF FF.
        uint32_t v = uint32_t(ecg[(firstSample + i) % ecg.size()]);
        bytes.push_back(uint8_t(v));
        bytes.push_back(uint8_t(v >> 8));
        bytes.push_back(uint8_t(v >> 16));
    }
    (void)frame;
    return bytes;
}

void scheduleFrame(unsigned measurement, std::chrono::steady_clock::time_point start, uint64_t k) {
    // Due times count from the start, not from now, so late tasks do not add up to a drift: k = 0
    // is due after 561538 microseconds, k = 1 after 1123076.
    runAt(start + framePeriod * (k + 1), [=] {
        StrapState& s = strap();
        uint64_t frame, first;
        bool deliver;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            // The measuring flag alone is not enough: after start (1), stop (2) and start (3) it
            // is true again, and only the number tells a task of measurement 1 to end.
            if (s.measurement != measurement || !s.measuring) return;
            frame = s.frames++;
            first = s.samples;
            // Counted even when the frame is not delivered, so the receiver sees a gap: if the
            // first three frames go unsent, the next one is frame 3 with first sample 219.
            s.samples += samplesPerFrame;
            deliver = s.connected && s.dataNotify;
        }
        // Scheduled before this frame is raised, so a slow handler does not hold up the next one.
        scheduleFrame(measurement, start, k + 1);
        if (!deliver || currentFaults().silent) return;
        std::vector<uint8_t> bytes = frameBytes(frame, first);
        int64_t raised = unixMicros();
        if (raiseValueChanged(pmdDataUuid, bytes) > 0) {
            recordFrame(frame, first, samplesPerFrame, raised);
            count("frames raised");
        }
    });
}

void notifyControlLater(const std::vector<uint8_t>& answer) {
    runLater(std::chrono::milliseconds(20), [answer] {
        bool notify;
        {
            std::lock_guard<std::mutex> lock(strap().mutex);
            // Looked up when the answer is due, not when the command came, so a link or
            // subscription lost in those 20 ms suppresses it.
            notify = strap().connected && strap().controlNotify;
        }
        if (notify && raiseValueChanged(pmdControlPointUuid, answer) > 0) count("control point answers");
    });
}

void watchForDrop() {
    runLater(dropPoll, [] {
        long wanted = currentFaults().dropGeneration;
        bool drop = false;
        {
            StrapState& s = strap();
            std::lock_guard<std::mutex> lock(s.mutex);
            if (wanted > s.dropSeen) {
                // Noted even without a link, so the request is used up and does not cut a later
                // link. Several requests between two polls make one drop.
                s.dropSeen = wanted;
                // Has to be read before endLinkLocked clears it.
                drop = s.connected;
                endLinkLocked(s);
            }
        }
        if (drop) {
            trace("link drop");
            count("link drops");
            raiseConnectionStatusChanged();
        }
        watchForDrop();
    });
}

}  // namespace

void strapStart() {
    StrapState& s = strap();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.started) return;
        s.started = true;
        s.dropSeen = currentFaults().dropGeneration;  // a drop asked for before the start is not news
    }
    watchForDrop();
}

void strapUse() {
    bool came;
    {
        std::lock_guard<std::mutex> lock(strap().mutex);
        came = !strap().connected;
        strap().connected = true;
    }
    // Only the use that brings the link up raises the event, and it does so from a pool thread, so
    // handlers do not run inside the caller's own call.
    if (came) {
        reportChanged();
        runLater(std::chrono::milliseconds(0), [] { raiseConnectionStatusChanged(); });
    }
}

void strapDeviceClosed() {
    std::lock_guard<std::mutex> lock(strap().mutex);
    endLinkLocked(strap());
}

INT32 strapConnectionStatus() {
    std::lock_guard<std::mutex> lock(strap().mutex);
    return strap().connected ? 1 : 0;
}

INT32 strapWriteClientConfiguration(bool dataCharacteristic, INT32 value) {
    INT32 refused = currentFaults().cccdStatus;
    // Returned before strapUse, so a refusal neither brings the link up nor changes the
    // notifications.
    if (refused != gattSuccess) return refused;
    strapUse();
    {
        std::lock_guard<std::mutex> lock(strap().mutex);
        (dataCharacteristic ? strap().dataNotify : strap().controlNotify) = value != cccdNone;
    }
    reportChanged();
    return gattSuccess;
}

void strapWrite(const GUID& characteristic, const std::vector<uint8_t>& bytes) {
    if (!sameGuid(characteristic, pmdControlPointUuid) || bytes.size() < 2) return;
    strapUse();
    StrapState& s = strap();
    if (bytes[0] == 0x01 && bytes[1] == 0x00) {
        notifyControlLater(settingsAnswer);
    } else if (bytes[0] == 0x02 && bytes[1] == 0x00) {
        unsigned measurement;
        std::chrono::steady_clock::time_point start;
        bool writeEcg;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.measuring = true;
            // A start during a running measurement takes over: the old chain finds a different
            // number and stops, so frames are not doubled.
            measurement = ++s.measurement;
            start = s.measureStart = std::chrono::steady_clock::now();
            writeEcg = !s.recordingWritten;
            s.recordingWritten = true;
        }
        // File work stays outside the lock; the flag claimed under it makes this happen once.
        if (writeEcg) writeRecording();
        notifyControlLater(startAnswer);
        scheduleFrame(measurement, start, 0);
    } else if (bytes[0] == 0x03) {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.measuring = false;
        ++s.measurement;
    }
    reportChanged();
}

std::string strapStateLines() {
    StrapState& s = strap();
    std::lock_guard<std::mutex> lock(s.mutex);
    char line[200];
    std::snprintf(line, sizeof line, "strap connected=%d data-notify=%d control-notify=%d measuring=%d frames=%llu\n",
                  int(s.connected), int(s.dataNotify), int(s.controlNotify), int(s.measuring),
                  (unsigned long long)s.frames);
    return line;
}

}  // namespace fakewinrt
