#pragma once
// Reading recordings: whole files, raw ECG text, Kubios RR exports, the RR
// source of a loaded recording, resampling to 130 Hz and the markers file
// beside a recording. No shared state; every function is reentrant.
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

// Samples of raw ECG text: the first comma-separated field of each LF line
// (trailing spaces and CRs dropped) when it looks like a number; other lines
// are skipped. Throws std::invalid_argument("invalid stod argument") for a
// field such as "--5" or "e5" that passes the character test but holds no
// number, std::out_of_range("stod argument out of range") for one like
// "1e999"; no partial result is returned then.
std::vector<double> parse_ecg_text(const std::string& text);

// True when the first 4000 bytes (ASCII lower-cased) hold "kubios" or
// "hrv analysis results", begin with "sep=" or hold "\nsep=".
bool looks_like_kubios(const std::string& text);

// RR intervals (seconds) after the first "RR INTERVAL DATA" line: the third
// field of each row whose second and third fields are whole numbers. A row
// with both fields empty ends the list once an interval has been read.
std::vector<double> parse_kubios_rr(const std::string& text);

// One recording file; empty when it cannot be read. A Kubios export is never
// read as raw ECG. Throws std::length_error when the RR total is negative
// or too large for a signal, and what parse_ecg_text throws.
LoadedRecording load_recording(const std::string& path);

// Cleaned RR intervals (seconds): the Kubios list through the outlier
// correction, or the R-peak intervals of the ECG at 130 Hz.
std::vector<double> rr_intervals_for(const LoadedRecording& rec);

// Linear interpolation from `fs` Hz to 130 Hz; the input comes back unchanged
// for fewer than 2 samples, fs <= 0 or fs within 0.5 Hz of 130.
std::vector<double> resample_to_130(const std::vector<double>& samples, double fs);

// The markers stored beside a recording; empty when there is no markers file.
std::vector<Marker> load_markers_for(const std::string& recording_path);
