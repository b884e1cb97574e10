#pragma once
// The report of one person's batch: a summary page with one row of coloured
// per-cycle cells per recording, then one page per recording with its Mean HR
// chart and both TFR images.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/markers.h"
#include "report/report_pdf.h"
#include "report/tfr_image.h"

// One analysed recording of a batch; the batch keeps only those with `ok`.
struct BatchRecording {
    std::string label;               // file name, extension included
    std::vector<double> series;      // logpower per breathing cycle, NaN where none
    double mean = 0;                 // mean of the non-NaN series values, NaN when none
    std::vector<double> hr;          // heart rate on the 0.1 s grid
    RgbImage image_a;                // 3-cycle power matrix
    RgbImage image_b;                // 10-cycle power matrix
    std::vector<Annotation> markers;
    bool ok = false;
};

// Writes the report in one write. False when `recordings` is empty (no file
// is made) or `path` cannot be opened. `warn` adds the notice that age and
// sex were not set per person.
bool write_batch_report_pdf(const std::string& path, const std::string& name, const std::vector<ReportRow>& rows,
                            const std::vector<BatchRecording>& recordings, char sex, int32_t age, double cycle_s,
                            bool warn);

// The body of one recording's page, without its page label and logo.
void batch_recording_page(std::string& out, const BatchRecording& recording, double cycle_s);
