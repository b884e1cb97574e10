#include "engine/edf.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "engine/saving.h"
#include "platform/file_path.h"
#include "platform/local_time.h"

namespace {

constexpr size_t kHeaderBytes = 768;
constexpr size_t kAnnotationBytesPerRecord = 120;  // 60 two-byte samples
const char kTalSeparator = '\x14';

const char* const kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

struct StartStamp {
    std::string date;       // dd.mm.yy
    std::string time;       // hh.mm.ss
    std::string long_date;  // dd-MMM-yyyy
};

StartStamp start_stamp(int64_t start) {
    std::time_t t = start == 0 ? std::time(nullptr) : static_cast<std::time_t>(start);
    std::tm tm = local_time(t);
    char date[16], time[16], long_date[32];
    std::strftime(date, sizeof date, "%d.%m.%y", &tm);
    std::strftime(time, sizeof time, "%H.%M.%S", &tm);
    std::snprintf(long_date, sizeof long_date, "%02d-%s-%04d", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900);
    return {date, time, long_date};
}

// The name must stay one subfield: a space, or a byte that the header would
// turn into a space, becomes "_" (a reader rejects an empty or split name).
std::string patient_field(const std::string& name) {
    if (name.empty()) return "X X X X";
    std::string patient = name;
    for (char& c : patient) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 32 || u > 126) c = '_';
    }
    return "X X X " + patient;
}

std::string header(size_t records, int32_t fs, size_t annotation_bytes, const std::string& name,
                   const StartStamp& start) {
    std::string h;
    h.reserve(kHeaderBytes);
    h += edf_field("0", 8);                                                        // version
    h += edf_field(patient_field(name), 80);                                       // patient
    h += edf_field("Startdate " + start.long_date + " X X ZequaviLive", 80);       // recording
    h += edf_field(start.date, 8);                                                 // start date
    h += edf_field(start.time, 8);                                                 // start time
    h += edf_field(format_double(static_cast<double>(kHeaderBytes), 0), 8);        // header bytes
    h += edf_field("EDF+C", 44);                                                   // reserved
    h += edf_field(format_double(static_cast<double>(records), 0), 8);             // data records
    h += edf_field("1", 8);                                                        // record duration
    h += edf_field("2", 4);                                                        // signals
    // Signal headers: each field for the ECG, then for the annotations.
    h += edf_field("ECG", 16) + edf_field("EDF Annotations", 16);                  // label
    h += edf_field("Polar H10 chest strap", 80) + edf_field("", 80);               // transducer
    h += edf_field("uV", 8) + edf_field("", 8);                                    // physical dimension
    h += edf_field("-32767", 8) + edf_field("-1", 8);                              // physical minimum
    h += edf_field("32767", 8) + edf_field("1", 8);                                // physical maximum
    h += edf_field("-32767", 8) + edf_field("-32768", 8);                          // digital minimum
    h += edf_field("32767", 8) + edf_field("32767", 8);                            // digital maximum
    h += edf_field("HP:5Hz LP:49Hz", 80) + edf_field("", 80);                      // prefiltering
    h += edf_field(format_double(fs, 0), 8) +                                      // samples per record
         edf_field(format_double(static_cast<double>(annotation_bytes / 2), 0), 8);
    h += edf_field("", 32) + edf_field("", 32);                                    // reserved
    return h;
}

int16_t ecg_digital(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<int16_t>(std::round(std::clamp(v, -32767.0, 32767.0)));
}

// The annotation text of every record for `capacity` bytes per record, or an
// empty list when some annotation found no room. Annotations are taken in
// onset order; each goes into the first record that ends after its onset and
// still has room, and whatever is left at the end into the last record.
// A reader takes a TAL's onset from its text, so a late record is valid.
std::vector<std::string> place_annotations(const std::vector<Annotation>& sorted, size_t records, size_t capacity) {
    std::vector<std::string> texts;
    texts.reserve(records);
    size_t cursor = 0;
    for (size_t r = 0; r < records; ++r) {
        std::string text = "+" + format_double(static_cast<double>(r), 0);
        text += kTalSeparator;
        text += kTalSeparator;
        text += '\0';
        const bool last = r + 1 == records;
        while (cursor < sorted.size() && (last || sorted[cursor].onset_s < static_cast<double>(r + 1))) {
            std::string entry = "+" + format_double(sorted[cursor].onset_s, 3);
            entry += kTalSeparator;
            entry += sorted[cursor].text;
            entry += kTalSeparator;
            entry += '\0';
            if (text.size() + entry.size() > capacity) break;  // waits for the next record
            text += entry;
            ++cursor;
        }
        texts.push_back(std::move(text));
    }
    if (cursor < sorted.size()) return {};
    return texts;
}

void append_int16_le(std::string& out, int16_t v) {
    uint16_t u = static_cast<uint16_t>(v);
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
}

}  // namespace

std::string edf_field(const std::string& text, size_t width) {
    std::string out = text.substr(0, std::min(text.size(), width));
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 32 || u > 126) c = ' ';
    }
    out.resize(width, ' ');
    return out;
}

std::string format_double(double value, int32_t decimals) {
    char buf[64];
    if (decimals == 0) {
        std::snprintf(buf, sizeof buf, "%.0f", value);
    } else {
        std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(decimals), value);
    }
    return buf;
}

static bool write_edf_to(const std::string& path, const std::vector<double>& samples, int32_t fs,
                         const std::string& name, const std::vector<Annotation>& annotations, int64_t start) {
    if (fs < 1 || samples.empty()) return false;
    const size_t n = samples.size();
    const size_t rate = static_cast<size_t>(fs);
    const size_t records = (n - 1 + rate) / rate;

    std::vector<Annotation> sorted = annotations;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Annotation& a, const Annotation& b) { return a.onset_s < b.onset_s; });
    size_t capacity = kAnnotationBytesPerRecord;
    std::vector<std::string> texts = place_annotations(sorted, records, capacity);
    while (texts.empty()) {
        capacity += kAnnotationBytesPerRecord;
        texts = place_annotations(sorted, records, capacity);
    }

    std::FILE* f = open_file(path, "wb");
    if (!f) return false;
    std::string head = header(records, fs, capacity, name, start_stamp(start));
    bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size();
    std::string record;
    for (size_t r = 0; ok && r < records; ++r) {
        record.clear();
        for (size_t i = 0; i < rate; ++i) {
            size_t index = r * rate + i;
            append_int16_le(record, ecg_digital(index < n ? samples[index] : 0.0));
        }
        std::string block = texts[r];
        block.resize(capacity, '\0');
        record += block;
        ok = std::fwrite(record.data(), 1, record.size(), f) == record.size();
    }
    ok = (std::fclose(f) == 0) && ok;
    return ok;
}

// Through a temporary file, so that a full disk never leaves a cut-off
// recording under the real name.
bool write_edf(const std::string& path, const std::vector<double>& samples, int32_t fs, const std::string& name,
               const std::vector<Annotation>& annotations, int64_t start) {
    return write_through_temporary(path, [&](const std::string& temporary) {
        return write_edf_to(temporary, samples, fs, name, annotations, start);
    });
}
