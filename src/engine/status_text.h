#pragma once
// Number text for the status snapshot.
#include <string>

// Appends exactly what json_number(v) returns (six significant digits as
// printf's %g, null for NaN and infinity), without building a temporary.
void append_json_number(std::string& out, double v);
