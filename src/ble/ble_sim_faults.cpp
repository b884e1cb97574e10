// Fault switches of the simulated radio given as text, for black-box runs
// of the whole program (environment variable ZQW_BLE_SIM_FAULTS).
#include <cmath>
#include <cstdlib>
#include <map>

#include "ble/ble_sim_radio.h"

namespace {

// Matches the word exactly, in lower case. An unknown word leaves `answer` untouched, so the
// caller must look at the result first.
bool parseDiscovery(const std::string& word, SimDiscovery& answer) {
    static const std::map<std::string, SimDiscovery> names = {
        {"success", SimDiscovery::Success},
        {"unreachable", SimDiscovery::Unreachable},
        {"protocol-error", SimDiscovery::ProtocolError},
        {"access-denied", SimDiscovery::AccessDenied},
        {"throw", SimDiscovery::Throw},
    };
    auto found = names.find(word);
    if (found == names.end()) return false;
    answer = found->second;
    return true;
}

// Keeps empty parts: "a//b" gives "a", "" and "b", and an empty text gives one empty part. So
// "discovery" without a value is rejected rather than taken as an empty list.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

}  // namespace

// Good items take effect even when others are rejected.
SimFaults parseSimFaults(const std::string& text, std::string& error) {
    SimFaults faults;
    if (text.empty()) return faults;
    for (const std::string& item : split(text, ',')) {
        size_t eq = item.find('=');
        std::string name = item.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        bool ok = true;
        if (name == "no-device")
            faults.noDevice = true;
        else if (name == "no-session")
            faults.sessionFails = true;
        else if (name == "no-control-point")
            faults.noControlPoint = true;
        else if (name == "no-data")
            faults.noDataCharacteristic = true;
        else if (name == "silent-control-point")
            faults.silentControlPoint = true;
        else if (name == "bad-frames")
            faults.badFrames = true;
        else if (name == "discovery") {
            // Each word answers one query for the strap's service, in order:
            // "discovery=unreachable/success" fails the first and lets the second through. After a
            // bad word the rest are skipped, but the words before it stay in the list.
            for (const std::string& word : split(value, '/')) {
                SimDiscovery answer;
                ok = ok && parseDiscovery(word, answer);
                if (ok) faults.discovery.push_back(answer);
            }
        } else if (name == "latency") {
            char* end = nullptr;
            long ms = std::strtol(value.c_str(), &end, 10);
            // The number must reach the end of the text, so "20ms" is rejected. One too big for
            // long comes back as the largest long and fails the upper bound.
            ok = !value.empty() && *end == '\0' && ms >= 0 && ms <= 60000;
            if (ok) faults.latencyMs = int(ms);
        } else if (name == "drop-after") {
            char* end = nullptr;
            double seconds = std::strtod(value.c_str(), &end);
            // NaN and infinity fail these comparisons too, and the bound keeps the frame count
            // within int. Ten seconds give 10 * 130 / 73 = 17.8, so 18 frames.
            ok = !value.empty() && *end == '\0' && seconds >= 0 && seconds < 1e6;
            // Whole frames of 73 samples at 130 Hz.
            if (ok) faults.dropAfterFrames = int(std::ceil(seconds * 130.0 / 73.0));
        } else {
            ok = false;
        }
        if (!ok) error += (error.empty() ? "" : ", ") + item;
    }
    return faults;
}
