#pragma once
// The input of one TFR job: copies taken under the Engine mutex when the
// request came, owned by the job's thread.
#include <cstdint>
#include <string>
#include <vector>

class Engine;

struct TfrJob {
    Engine* engine = nullptr;  // used only to publish
    std::vector<double> ecg;   // the session's ECG at 130 Hz so far
    double cycle_seconds = 0;
    std::string sex;           // "M" or "F"
    int32_t age = 0;
    uint64_t session = 0;      // the session the results belong to
};
