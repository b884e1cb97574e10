// The export of a 60-minute session, from Engine::start_export (what
// "/export" calls) to export_status "done", and each of its steps alone on
// the same hour: the saved recording, R-peaks, heart-rate series, the text
// files, the EDF+ file, the time-frequency analysis, both images and the
// PDF report.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "analysis/hr_series.h"
#include "analysis/rr.h"
#include "analysis/tfr.h"
#include "engine/edf.h"
#include "engine/engine.h"
#include "engine/export_job.h"
#include "engine/markers.h"
#include "engine/recording_readers.h"
#include "engine/saving.h"
#include "report/report_pdf.h"
#include "report/tfr_image.h"
#include "server/assets.h"

namespace {

// This is 468000 samples, one hour at the 130 Hz that the analysis calls below are given as 130.0.
constexpr size_t hour_samples = 60 * 60 * 130;

// Sample 1 repeated to a full hour.
const std::vector<double>& hour_of_ecg() {
    // Built once, on the first call, and shared by reference, so every bench works on the same
    // hour and later calls cost nothing.
    static const std::vector<double> ecg = [] {
        const std::string* text = embedded_asset("Sample 1.txt");
        // If the asset is missing, one line holding 0 stands in for it. The loop below needs at
        // least one sample to repeat, since with an empty `one` it would never end.
        const std::vector<double> one = parse_ecg_text(text ? *text : std::string("0\n"));
        std::vector<double> out;
        while (out.size() < hour_samples) out.insert(out.end(), one.begin(), one.end());
        // The loop appends whole copies and usually overshoots, so the tail is cut to land on
        // exactly 468000 samples.
        out.resize(hour_samples);
        return out;
    }();
    return ecg;
}

// The data folder of the benches, made afresh when a bench has removed it.
std::string scratch_dir() {
    // The path is fixed on the first call and carries the process id, so two runs at the same time
    // write to different folders.
    static const std::string dir = "/tmp/zqw_export_bench_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir + "/recordings");
    std::filesystem::create_directories(dir + "/exports");
    return dir;
}

// A replay of the hour, played to its end, with a marker a minute.
void load_hour(Engine& e) {
    // The Engine's fields are shared with its own threads, so they are all set under one hold of
    // the mutex.
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    e.data_dir = scratch_dir();
    e.mode = "replay";
    e.source_label = "hour.txt";
    e.replay_samples = hour_of_ecg();
    e.replay_total = static_cast<int32_t>(hour_samples);
    e.replay_pos = e.replay_total;
    // One minute is 60 * 130 = 7800 samples, so the last marker sits at 59 * 7800 = 460200, inside
    // the hour. The second number cycles through 1 to 9: m = 8 gives 9 and m = 9 gives 1 again.
    for (int m = 0; m < 60; ++m) e.markers.push_back({m * 7800, 1 + m % 9});
}

// Times the export from outside: it starts the job, polls export_status until it leaves
// "exporting", and reports the elapsed wall time. One Engine, loaded once and untimed, serves
// every iteration.
void BM_ExportHour(benchmark::State& state) {
    Engine e;
    load_hour(e);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        e.start_export();
        for (;;) {
            {
                // The lock lives only in this inner block, so it is released before the sleep and
                // the export can take the mutex between polls.
                std::lock_guard<std::recursive_mutex> lock(e.mutex);
                // Any other status ends the wait, so a failed export does not hang the bench; the
                // outcome is checked after the timing.
                if (e.export_status != "exporting") break;
            }
            // Polling each millisecond means the measured time can run over by about that much,
            // which is small beside a whole export.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        if (e.export_status != "done") state.SkipWithError(e.export_error.c_str());
    }
}
BENCHMARK(BM_ExportHour)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The steps, each timed alone. Step names: 0 saved text, 1 R-peaks,
// 2 heart rate, 3 heart-rate text, 4 EDF+, 5 TFR, 6 both images, 7 PDF.
void BM_ExportStep(benchmark::State& state) {
    // Everything above the timed loop is preparation: RR intervals, heart rate and annotations are
    // made for each step, whether it uses them or not, and are not counted.
    const std::vector<double>& ecg = hour_of_ecg();
    const std::vector<double> rr = ecg_to_rr(ecg, 130.0, 300);
    const std::vector<double> hr = hr_series_10hz(ecg, rr, 130.0);
    std::vector<Marker> markers;
    for (int m = 0; m < 60; ++m) markers.push_back({m * 7800, 1 + m % 9});
    const std::vector<Annotation> annotations = markers_to_annotations(markers);
    const std::string dir = scratch_dir();
    const int step = static_cast<int>(state.range(0));
    TfrResult tfr;
    RgbImage a, b;
    // Only the image and PDF steps read a finished analysis, so the others skip this costly work
    // and leave tfr, a and b empty. Step 5 computes its own inside the loop.
    if (step >= 6) {
        tfr = compute_tfr(ecg, rr, 16.0, 130.0);
        a = tfr_to_rgb(tfr.power3, tfr.rows, tfr.cols, tfr.centre3, tfr.half3, tfr.resonance_row, 'M', 40, 16.0,
                       130.0, 1.0);
        b = tfr_to_rgb(tfr.power10, tfr.rows, tfr.cols, tfr.centre10, tfr.half10, tfr.resonance_row, 'M', 40, 16.0,
                       130.0, 1.0);
    }
    for (auto _ : state) {
        switch (step) {
            case 0: write_text_file(dir + "/ecg.txt", saved_recording_text(ecg)); break;
            case 1: benchmark::DoNotOptimize(ecg_to_rr(ecg, 130.0, 300)); break;
            case 2: benchmark::DoNotOptimize(hr_series_10hz(ecg, rr, 130.0)); break;
            case 3: {
                std::string text;
                for (double v : hr) {
                    // A new stream per value, with the default six significant digits: 72.123456
                    // is written as 72.1235. The cost of making the streams is part of this step's
                    // time.
                    std::ostringstream s;
                    s << v;
                    text += s.str() + "\n";
                }
                write_text_file(dir + "/hr.txt", text);
                break;
            }
            case 4: write_edf(dir + "/hour.edf", ecg, 130, "hour", annotations, 0); break;
            // The result is a temporary that dies at the end of this statement, so freeing its
            // matrices is counted in the time too.
            case 5: benchmark::DoNotOptimize(compute_tfr(ecg, rr, 16.0, 130.0).ok); break;
            case 6:
                // Both images are drawn in one iteration, so the reported time is for the pair.
                benchmark::DoNotOptimize(tfr_to_rgb(tfr.power3, tfr.rows, tfr.cols, tfr.centre3, tfr.half3,
                                                    tfr.resonance_row, 'M', 40, 16.0, 130.0, 1.0));
                benchmark::DoNotOptimize(tfr_to_rgb(tfr.power10, tfr.rows, tfr.cols, tfr.centre10, tfr.half10,
                                                    tfr.resonance_row, 'M', 40, 16.0, 130.0, 1.0));
                break;
            case 7:
                write_report_pdf(dir + "/report.pdf", "hour", {{"Date", "2026-01-01 00:00"}}, tfr.logpower,
                                 -1.0, a, b, hr, 'M', 40, 16.0, annotations);
                break;
        }
    }
}
// DenseRange includes both ends, giving eight benches. Wall time is used because CPU time of the
// calling thread would miss work done in other threads.
BENCHMARK(BM_ExportStep)->DenseRange(0, 7)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the scratch folder can be removed once all benches
// have finished.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(scratch_dir());
    return 0;
}
