#pragma once
// The input of one export job: copies taken under the Engine mutex when the
// request came, owned by the job's thread.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/markers.h"
#include "report/report_pdf.h"

class Engine;

struct ExportJob {
    Engine* engine = nullptr;  // used to save and to publish
    std::vector<double> ecg;   // the session's ECG at 130 Hz so far
    double cycle_seconds = 0;
    std::string sex;           // "M" or "F"
    int32_t age = 0;
    double indur = 0;
    double outdur = 0;
    std::string name;          // file-safe; becomes the export folder's base name without "_export"
    std::vector<Marker> markers;
    int64_t session_start = 0;  // calendar seconds, 0 = unknown
    uint64_t session = 0;       // the session the export belongs to
};

// The summary rows of an export's report, "Date" (given) to "Markers".
std::vector<ReportRow> export_report_rows(const ExportJob& job, size_t cycles, size_t rr_count,
                                          const std::string& date);
// The mean of the values that are not NaN; NaN when there is none.
double mean_logpower(const std::vector<double>& logpower);
// `text` as one CSV field: unchanged unless it holds a comma, a double quote,
// a CR or an LF; then between double quotes with each double quote doubled,
// as RFC 4180 readers expect.
std::string csv_field(const std::string& text);
// The per-cycle logpower CSV (LF line ends; written to disk as CR LF).
std::string logpower_csv(const std::string& name, const std::vector<double>& logpower, double mean,
                         const std::vector<Marker>& markers, double cycle_seconds);
