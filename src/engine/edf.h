#pragma once
// The EDF+C writer: one ECG signal (1 digital unit = 1 uV) and one
// "EDF Annotations" signal carrying the markers, in 1-second data records.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/markers.h"

// Writes `samples` (fs Hz) as an EDF+C file with the annotations as TALs.
// `name` fills the patient field, `start` (calendar seconds, 0 = now) the
// start date and time in local time. Every annotation is written: one that
// does not fit into the 120 annotation bytes of its record goes into the next
// record with room, and those at or after the end go into the last record;
// only when the last record cannot hold what is left does the annotation
// signal take more than 60 samples per record. Returns false, creating no
// file, for fs < 1 or no samples; false when the file cannot be created or a
// write fails.
bool write_edf(const std::string& path, const std::vector<double>& samples, int32_t fs, const std::string& name,
               const std::vector<Annotation>& annotations, int64_t start);

// Exactly `width` bytes: `text` cut or padded with spaces, bytes outside
// 32..126 turned into spaces.
std::string edf_field(const std::string& text, size_t width);

// `value` as "%.*f" with `decimals` digits (no point for 0).
std::string format_double(double value, int32_t decimals);
