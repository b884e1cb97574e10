#pragma once
// Reading recordings: whole files, raw ECG text, Kubios RR exports, resampling.
#include <string>

// Reads the whole file in binary mode into `out`. Returns false, leaving `out`
// unchanged, when the file cannot be opened.
bool read_file(const std::string& path, std::string& out);
