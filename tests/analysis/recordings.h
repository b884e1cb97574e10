#pragma once
// The ECG recordings the analysis tests run on: the two built-in sample
// recordings with their annotated R-peaks, and a real ECG that ships with
// scipy, resampled to 130 Hz.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "oracle.h"
#include "test_support.h"

namespace recordings {

// One integer sample per line.
inline std::vector<double> read_sample_recording(int number) {
    std::ifstream in(zqw_test::source_dir() + "/Resources/sample_data/Sample " + std::to_string(number) + ".txt",
                     std::ios::binary);
    std::vector<double> samples;
    std::string l;
    while (std::getline(in, l))
        if (!l.empty() && l != "\r") samples.push_back(std::stod(l));
    return samples;
}

struct Beat {
    int32_t sample = 0;
    char type = 'N';  // N sinus, E ectopic
};

// "sample,type" then one line per true R-peak.
inline std::vector<Beat> read_beats(const std::string& fixture_name) {
    std::ifstream in(zqw_test::fixture(fixture_name), std::ios::binary);
    std::vector<Beat> beats;
    std::string l;
    std::getline(in, l);  // header
    while (std::getline(in, l)) {
        if (l.empty() || l == "\r") continue;
        const size_t comma = l.find(',');
        if (comma == std::string::npos || comma + 1 >= l.size()) continue;
        beats.push_back({static_cast<int32_t>(std::stol(l.substr(0, comma))), l[comma + 1]});
    }
    return beats;
}

// The 5-minute, 360 Hz ECG from scipy (a public arrhythmia database record),
// resampled to 130 Hz with a polyphase filter.
inline std::vector<double> scipy_ecg_130hz() {
    const auto rows = oracle::run(
        "from scipy.misc import electrocardiogram\n"
        "x = electrocardiogram()\n"
        "emit(sg.resample_poly(x, 13, 36))\n",
        "");
    return rows.empty() ? std::vector<double>{} : rows[0];
}

}  // namespace recordings
