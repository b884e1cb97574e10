#include "engine/recording_readers.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "analysis/rr.h"
#include "platform/file_path.h"

namespace {

constexpr size_t kKubiosProbeBytes = 4000;

// Calls `fn(line)` for every LF-separated line; a CR before the LF stays on
// the line, and a last line without LF counts.
template <typename Fn>
void for_each_line(const std::string& text, Fn fn) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        size_t end = eol == std::string::npos ? text.size() : eol;
        if (!fn(std::string_view(text).substr(pos, end - pos))) return;
        pos = eol == std::string::npos ? text.size() : eol + 1;
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The character test of a raw ECG field: after an optional sign, only
// digits and "+-.Ee" up to the end or the first CR, with at least one digit.
bool looks_like_sample(std::string_view field) {
    size_t i = (field[0] == '-' || field[0] == '+') ? 1 : 0;
    if (i >= field.size()) return false;
    bool digit = false;
    for (; i < field.size() && field[i] != '\r'; ++i) {
        char c = field[i];
        if (is_digit(c)) {
            digit = true;
        } else if (c != '+' && c != '-' && c != '.' && c != 'E' && c != 'e') {
            return false;
        }
    }
    return digit;
}

// The leading number of a field, with the error texts users have always
// seen for fields that hold no number or one beyond the double range.
// strtod reports ERANGE for underflow too (1e-400, or a subnormal result);
// such a value is read as the tiny number it is (zero or subnormal): only
// an overflow, which it gives as HUGE_VAL, is too large to read.
double leading_number(std::string_view field) {
    std::string s(field);
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str()) throw std::invalid_argument("invalid stod argument");
    if (errno == ERANGE && std::fabs(v) == HUGE_VAL) throw std::out_of_range("stod argument out of range");
    return v;
}

// True when `s` is exactly one decimal number: [sign] digits [. digits]
// [e [sign] digits], with at least one mantissa digit, and in double range.
bool whole_decimal(std::string_view s, double& value) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t mantissa_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exponent_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    if (i != s.size()) return false;
    std::string copy(s);
    errno = 0;
    value = std::strtod(copy.c_str(), nullptr);
    return errno != ERANGE;
}

std::string_view trim_blanks(std::string_view s) {
    const char* blanks = " \t\r";
    size_t first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    size_t last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

std::vector<std::string_view> split_commas(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (true) {
        size_t comma = line.find(',', pos);
        if (comma == std::string_view::npos) {
            fields.push_back(line.substr(pos));
            return fields;
        }
        fields.push_back(line.substr(pos, comma - pos));
        pos = comma + 1;
    }
}

// The zero signal standing for a Kubios RR list: its length in samples at
// 130 Hz. A total that is negative, not finite or beyond any real recording
// cannot make a signal.
size_t rr_signal_length(const std::vector<double>& rr) {
    double sum = 0.0;
    for (double v : rr) sum += v;
    double samples = sum * 130.0;
    if (!(samples > -0.5) || !(samples < 9.0e18)) throw std::length_error("RR total cannot make a signal");
    return static_cast<size_t>(std::llround(samples));
}

}  // namespace

bool read_file(const std::string& path, std::string& out) {
    // A folder opens as a stream on some systems; it is not a file to read.
    std::error_code ec;
    if (std::filesystem::is_directory(file_path(path), ec)) return false;
    std::ifstream in(file_path(path), std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

EcgText read_ecg_text(const std::string& text) {
    EcgText out;
    size_t line_number = 0;
    for_each_line(text, [&](std::string_view line) {
        ++line_number;
        std::string_view field = line.substr(0, line.find(','));
        while (!field.empty() && (field.back() == '\r' || field.back() == ' ')) field.remove_suffix(1);
        if (field.empty() || !looks_like_sample(field)) return true;
        try {
            out.samples.push_back(leading_number(field));
            return true;
        } catch (const std::exception& e) {
            out.samples.clear();
            out.bad_line = line_number;
            out.bad_field = std::string(field.substr(0, field.find('\r')));
            out.error = e.what();
            out.out_of_range = dynamic_cast<const std::out_of_range*>(&e) != nullptr;
            return false;
        }
    });
    return out;
}

std::vector<double> parse_ecg_text(const std::string& text) {
    EcgText read = read_ecg_text(text);
    if (read.bad_line == 0) return std::move(read.samples);
    if (read.out_of_range) throw std::out_of_range(read.error);
    throw std::invalid_argument(read.error);
}

bool looks_like_kubios(const std::string& text) {
    std::string head = text.substr(0, std::min(text.size(), kKubiosProbeBytes));
    for (char& c : head)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return head.find("kubios") != std::string::npos || head.find("hrv analysis results") != std::string::npos ||
           head.rfind("sep=", 0) == 0 || head.find("\nsep=") != std::string::npos;
}

KubiosRr read_kubios_rr(const std::string& text) {
    KubiosRr out;
    bool in_section = false;
    size_t line_number = 0;
    for_each_line(text, [&](std::string_view line) {
        ++line_number;
        if (!in_section) {
            in_section = line.find("RR INTERVAL DATA") != std::string_view::npos;
            return true;
        }
        std::vector<std::string_view> fields = split_commas(line);
        if (fields.size() < 3) return true;
        std::string_view time_field = trim_blanks(fields[1]);
        std::string_view rr_field = trim_blanks(fields[2]);
        double ignored = 0, rr = 0;
        if (!time_field.empty() && whole_decimal(time_field, ignored) && !rr_field.empty() &&
            whole_decimal(rr_field, rr)) {
            out.rr.push_back(rr);
            out.lines.push_back(line_number);
            return true;
        }
        // A row with both fields empty closes the section, but only after the
        // first interval: exports put such spacer rows before the data too.
        return !(!out.rr.empty() && time_field.empty() && rr_field.empty());
    });
    return out;
}

std::vector<double> parse_kubios_rr(const std::string& text) { return read_kubios_rr(text).rr; }

RrListCheck check_rr_list(const std::vector<double>& rr) {
    RrListCheck check;
    double total = 0.0;
    for (size_t i = 0; i < rr.size(); ++i) {
        if (!(rr[i] > 0.0)) {
            check.not_positive = true;
            check.index = i;
            return check;
        }
        total += rr[i];
    }
    check.too_long = total > max_recording_seconds;
    return check;
}

LoadedRecording load_recording(const std::string& path) {
    LoadedRecording rec;
    std::string text;
    if (!read_file(path, text)) return rec;
    if (looks_like_kubios(text)) {
        rec.rr = parse_kubios_rr(text);
        if (rec.rr.size() >= 3) {
            // A list that no real recording could give would make a signal of
            // any size: 1e6 s intervals ask for gigabytes of zeros.
            const RrListCheck check = check_rr_list(rec.rr);
            if (check.not_positive) throw std::length_error("RR interval that is not positive");
            if (check.too_long) throw std::length_error("RR total longer than 48 hours");
            rec.samples.assign(rr_signal_length(rec.rr), 0.0);
            rec.rr_only = true;
        }
        return rec;
    }
    rec.samples = parse_ecg_text(text);
    return rec;
}

std::vector<double> rr_intervals_for(const LoadedRecording& rec) {
    if (rec.rr_only) return correct_rr_outliers(rec.rr);
    return ecg_to_rr(rec.samples, 130.0, 300);
}

std::vector<double> resample_to_130(const std::vector<double>& samples, double fs) {
    const size_t n = samples.size();
    if (n < 2 || fs <= 0 || std::fabs(fs - 130.0) < 0.5) return samples;
    const int32_t m = static_cast<int32_t>(std::llround(static_cast<double>(n) / fs * 130.0));
    if (m < 2) return samples;
    std::vector<double> out(static_cast<size_t>(m));
    for (int32_t i = 0; i < m; ++i) {
        double t = static_cast<double>(i) / 130.0 * fs;
        double k = std::floor(t);
        size_t ki = static_cast<size_t>(k);
        if (ki + 1 < n) {
            double frac = t - k;
            out[static_cast<size_t>(i)] = (1.0 - frac) * samples[ki] + frac * samples[ki + 1];
        } else {
            out[static_cast<size_t>(i)] = samples[n - 1];
        }
    }
    return out;
}

std::vector<Marker> load_markers_for(const std::string& recording_path) {
    std::string text;
    if (!read_file(markers_path_for(recording_path), text)) return {};
    return parse_markers(text);
}
