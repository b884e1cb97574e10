#include "ble/ble_sim_ecg.h"

#include <cmath>

namespace {

struct Wave {
    double microvolts;  // peak height
    double centre;      // seconds from the R wave
    double width;       // standard deviation in seconds
};

// P, Q, R, S and T waves of one beat; R is scaled per beat.
constexpr Wave beatWaves[] = {
    {120.0, -0.20, 0.025}, {-150.0, -0.03, 0.008}, {1400.0, 0.0, 0.009}, {-350.0, 0.03, 0.009}, {300.0, 0.25, 0.045},
};
constexpr double rWaveAt = 0.30;  // seconds into the beat
constexpr double pi = 3.14159265358979323846;

std::vector<int32_t> buildRecording() {
    const int total = simEcgBeats * simEcgSamplesPerBeat;
    std::vector<int32_t> samples(total);
    for (int i = 0; i < total; ++i) {
        int beat = i / simEcgSamplesPerBeat;
        double t = double(i % simEcgSamplesPerBeat) / 130.0 - rWaveAt;
        double rScale = 1.0 + 0.04 * std::sin(2.0 * pi * beat / simEcgBeats);
        double v = 40.0 * std::sin(2.0 * pi * i / total);  // slow baseline wander, one period per loop
        for (const Wave& w : beatWaves) {
            double height = w.centre == 0.0 ? w.microvolts * rScale : w.microvolts;
            double z = (t - w.centre) / w.width;
            v += height * std::exp(-0.5 * z * z);
        }
        samples[i] = int32_t(std::lround(v));
    }
    return samples;
}

}  // namespace

const std::vector<int32_t>& simEcgRecording() {
    static const std::vector<int32_t> recording = buildRecording();
    return recording;
}
