#include "engine/markers.h"

#include <cerrno>
#include <cstdlib>

double parse_double_or(const std::string& text, double fallback) {
    if (text.empty()) return fallback;
    std::string t = text;
    for (char& c : t)
        if (c == ',') c = '.';
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    if (end == t.c_str() || errno == ERANGE) return fallback;
    return v;
}
