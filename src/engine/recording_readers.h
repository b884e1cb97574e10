#pragma once
// Reading recordings: whole files, raw ECG text, Kubios RR exports, the RR
// source of a loaded recording, resampling to 130 Hz and the markers file
// beside a recording. No shared state; every function is reentrant.
#include <cstddef>
#include <string>
#include <vector>

#include "engine/markers.h"

// A recording file of either kind, as the batch job reads it.
struct LoadedRecording {
    // Raw ECG samples as read (130 Hz unless the caller resamples); for a
    // Kubios export, zeros whose count is the RR total at 130 Hz.
    std::vector<double> samples;
    // RR intervals (seconds) of a Kubios export, in file order.
    std::vector<double> rr;
    // A Kubios export with at least 3 intervals: `samples` carry only the
    // length, the rhythm comes from `rr`.
    bool rr_only = false;
};

// Reads the whole file in binary mode into `out`. Returns false, leaving `out`
// unchanged, when the file cannot be opened.
bool read_file(const std::string& path, std::string& out);

// Raw ECG text read without throwing: the samples, or the first line whose
// field passes the character test but holds no number in double range.
struct EcgText {
    std::vector<double> samples;  // empty when a line could not be read
    size_t bad_line = 0;          // its number, from 1; 0 when every line was read
    std::string bad_field;        // its field, up to the first CR
    std::string error;            // "invalid stod argument" or "stod argument out of range"
    bool out_of_range = false;    // the field's number is beyond the double range
};
EcgText read_ecg_text(const std::string& text);

// Samples of raw ECG text: the first comma-separated field of each LF line
// (trailing spaces and CRs dropped) when it looks like a number; other lines
// are skipped. Throws std::invalid_argument("invalid stod argument") for a
// field such as "--5" or "e5" that passes the character test but holds no
// number, std::out_of_range("stod argument out of range") for one like
// "1e999"; no partial result is returned then. A number below the smallest
// double (such as "1e-400") reads as zero, not as an error.
std::vector<double> parse_ecg_text(const std::string& text);

// True when the first 4000 bytes (ASCII lower-cased) hold "kubios" or
// "hrv analysis results", begin with "sep=" or hold "\nsep=".
bool looks_like_kubios(const std::string& text);

// RR intervals (seconds) after the first "RR INTERVAL DATA" line: the third
// field of each row whose second and third fields are whole numbers. A row
// with both fields empty ends the list once an interval has been read.
std::vector<double> parse_kubios_rr(const std::string& text);

// The same list with the line number (from 1) of each interval's row.
struct KubiosRr {
    std::vector<double> rr;
    std::vector<size_t> lines;
};
KubiosRr read_kubios_rr(const std::string& text);

// The longest recording an import or a Kubios list may stand for.
constexpr double max_recording_seconds = 48.0 * 3600.0;

// Whether an RR list can stand for a recording: `not_positive` names the
// first interval (by `index`) that is zero or negative; `too_long` tells that
// the intervals add up to more than max_recording_seconds.
struct RrListCheck {
    bool not_positive = false;
    size_t index = 0;
    bool too_long = false;
};
RrListCheck check_rr_list(const std::vector<double>& rr);

// One recording file; empty when it cannot be read. A Kubios export is never
// read as raw ECG. Throws std::length_error when check_rr_list refuses the
// Kubios list, and what parse_ecg_text throws.
LoadedRecording load_recording(const std::string& path);

// Cleaned RR intervals (seconds): the Kubios list through the outlier
// correction, or the R-peak intervals of the ECG at 130 Hz.
std::vector<double> rr_intervals_for(const LoadedRecording& rec);

// Linear interpolation from `fs` Hz to 130 Hz; the input comes back unchanged
// for fewer than 2 samples, fs <= 0 or fs within 0.5 Hz of 130.
std::vector<double> resample_to_130(const std::vector<double>& samples, double fs);

// The markers stored beside a recording; empty when there is no markers file.
std::vector<Marker> load_markers_for(const std::string& recording_path);
