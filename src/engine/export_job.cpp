// The export job: saves the session as "/save" does, then writes the ECG,
// heart rate, markers, EDF+ file and, when the recording is long enough,
// the per-cycle logpower CSV and the PDF report into a fresh export folder.
// It runs on a detached thread and takes the Engine mutex only to copy and
// to publish.
#include "engine/export_job.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <sstream>
#include <thread>

#include "analysis/hr_series.h"
#include "analysis/rr.h"
#include "analysis/tfr.h"
#include "engine/edf.h"
#include "engine/engine.h"
#include "engine/memory_check.h"
#include "engine/saving.h"
#include "platform/file_path.h"
#include "report/report_pdf.h"
#include "report/tfr_image.h"

namespace {

constexpr double sample_rate = 130.0;
constexpr int32_t max_bpm = 300;
const std::string folder_suffix = "_export";

// Six significant digits, as a standard stream writes a double.
std::string stream_number(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

double round_half_away(double v) { return std::round(v); }

std::string hr_text(const std::vector<double>& hr) {
    std::string text;
    for (double v : hr) text += stream_number(v) + "\n";
    return text;
}

std::string base_name(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

double mean_logpower(const std::vector<double>& logpower) {
    double sum = 0;
    size_t count = 0;
    for (double v : logpower) {
        if (std::isnan(v)) continue;
        sum += v;
        ++count;
    }
    return count == 0 ? std::nan("") : sum / static_cast<double>(count);
}

std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string logpower_csv(const std::string& name, const std::vector<double>& logpower, double mean,
                         const std::vector<Marker>& markers, double cycle_seconds) {
    const bool with_markers = !markers.empty();
    std::string text = "cycle," + csv_field(name) + (with_markers ? ",markers" : "") + "\n";
    for (size_t i = 0; i < logpower.size(); ++i) {
        text += std::to_string(i) + ",";
        if (!std::isnan(logpower[i])) text += stream_number(logpower[i]);
        if (with_markers) text += "," + markers_in_cycle(markers, static_cast<int32_t>(i), cycle_seconds);
        text += "\n";
    }
    text += "pow,";
    if (!std::isnan(mean)) text += stream_number(mean);
    if (with_markers) text += ",";
    return text + "\n";
}

std::vector<ReportRow> export_report_rows(const ExportJob& job, size_t cycles, size_t rr_count,
                                          const std::string& date) {
    const double samples = static_cast<double>(job.ecg.size());
    std::vector<ReportRow> rows = {
        {"Date", date},
        {"Sex / Age", job.sex + " / " + std::to_string(job.age)},
        {"Periods", "in " + json_number(job.indur) + " s / out " + json_number(job.outdur) + " s"},
        {"Cycle length", json_number(job.cycle_seconds) + " s"},
        {"Expected frequency", json_number(round_half_away(1 / job.cycle_seconds * 10000) / 10000) + " Hz"},
        {"Cycles recorded", std::to_string(cycles)},
        {"Duration", json_number(round_half_away(samples / sample_rate * 10) / 10) + " s"},
        {"R-peaks", std::to_string(rr_count)},
    };
    if (!job.markers.empty()) rows.push_back({"Markers", markers_summary(job.markers)});
    return rows;
}

void Engine::start_export() {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (export_status == "exporting") return;
        export_status = "exporting";
        export_result.clear();
        export_error.clear();
    }
    auto job = std::make_unique<ExportJob>();
    job->engine = this;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        job->ecg = ecg_snapshot();
        job->cycle_seconds = cycle_seconds;
        job->sex = sex;
        job->age = age;
        job->indur = indur;
        job->outdur = outdur;
        job->name = sanitize_name(!name_id.empty() ? name_id : source_label);
        job->markers = markers;
        job->session_start = session_start;
        job->session = session_id;
    }
    // A failure to start the thread propagates to the request.
    std::thread([job = std::move(job)] { job->engine->export_worker(*job); }).detach();
}

namespace {

// The job's end. The export status is that of the last export, which a
// session start leaves alone while it runs, so a job that outlives its
// session still ends it; the files it wrote stay on disk either way.
void publish_export(Engine& e, const ExportJob&, const std::string& status, const std::string& result,
                    const std::string& error) {
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    e.export_result = result;
    e.export_error = error;
    e.export_waiting.clear();
    e.export_status = status;
}

void fail_export(Engine& e, const ExportJob& job, const std::string& message) {
    publish_export(e, job, "error", "", message);
}

// What an export that failed part-way leaves for the user: the saved
// recording and the files in its folder (temporaries are never left).
std::string written_note(const std::string& saved, const std::string& dir, const std::string& folder) {
    std::string note = " The recording is saved as recordings/" + saved + ".";
    std::vector<std::string> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(file_path(dir), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec)) files.push_back(path_text(it->path().filename()));
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) return note + " Nothing was written to exports/" + folder + ".";
    note += " Written to exports/" + folder + ":";
    for (size_t i = 0; i < files.size(); ++i) note += (i == 0 ? " " : ", ") + files[i];
    return note + ".";
}

// A file that cannot be written ends the export and is named: an export
// that reported "done" without its ECG or report would lose the user's data.
struct WriteFailure {
    std::string file;
};

void must_write(bool written, const std::string& file) {
    if (!written) throw WriteFailure{file};
}

// Runs `side` on a thread of its own while `main` runs here, and returns
// what `main` returns once both have ended. A failure of either is thrown
// after both have ended, that of `side` first (for the files, a file that
// could not be written is what the user is told about). Without a thread to
// spare, `side` runs here first.
template <class Side, class Main>
auto run_beside(const Side& side, const Main& main) -> decltype(main()) {
    std::exception_ptr side_failure;
    const auto run_side = [&] {
        try {
            side();
        } catch (...) {
            side_failure = std::current_exception();
        }
    };
    std::thread helper;
    try {
        helper = std::thread(run_side);
    } catch (...) {
        run_side();
    }
    decltype(main()) result{};
    std::exception_ptr main_failure;
    try {
        result = main();
    } catch (...) {
        main_failure = std::current_exception();
    }
    if (helper.joinable()) helper.join();
    if (side_failure) std::rethrow_exception(side_failure);
    if (main_failure) std::rethrow_exception(main_failure);
    return result;
}

}  // namespace

namespace {

// Why an export has no analysis files, for its result; empty when it has.
std::string analysis_skipped_because(const ExportJob& job, const std::vector<double>& rr, bool long_enough) {
    if (!long_enough)
        return "the recording (" + json_number(round_half_away(static_cast<double>(job.ecg.size()) / sample_rate * 10) / 10) +
               " s) is shorter than one breathing cycle (" + json_number(job.cycle_seconds) + " s)";
    if (rr.empty()) return "no heartbeats were found in the recording (its heart-rate file is empty)";
    if (rr.size() < 3)
        return "only " + std::to_string(rr.size()) + " RR intervals were found in the recording (3 are needed)";
    return "";
}

}  // namespace

void Engine::export_worker(ExportJob& job) {
    // What a failure tells about what was written: the saved recording and
    // the export folder, once they exist.
    std::string saved, dir, folder;
    const auto written = [&] { return dir.empty() ? std::string() : written_note(saved, dir, folder); };
    // Nothing may escape a detached thread: every failure becomes the job's status.
    try {
        // Every file of the export holds the same markers: those inside the
        // exported samples, in time order.
        job.markers = markers_within(job.markers, job.ecg.size());
        // The recording is saved first, from the export's own copy, so that
        // it is the session the export was asked for; the R-peaks are found
        // meanwhile, and nothing else starts before the save has succeeded.
        std::string markers_warning;
        const std::vector<double> rr = run_beside(
            [&] {
                save_recording(recordings_dir(), job.ecg, {job.name, job.indur, job.outdur, job.sex, job.age},
                               job.markers, saved, &markers_warning);
            },
            [&] {
                try {
                    return ecg_to_rr(job.ecg, sample_rate, max_bpm);
                } catch (...) {
                    return std::vector<double>();
                }
            });
        if (saved.empty()) {
            // Nothing recorded: no folder either, and the save's own words.
            if (job.ecg.size() < min_samples_to_save) {
                fail_export(*this, job, nothing_to_save_message);
                return;
            }
            fail_export(*this, job, "Could not save the recording: write failed.");
            return;
        }
        {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            if (job.session == session_id) saved_as = saved;
        }

        std::string folder_error;
        // Files and folder carry the name cut to fit a file name; the EDF+
        // header, the logpower CSV and the report show the whole name.
        const std::string whole_name = job.name, cut_name = file_name_part(job.name);
        const std::string made = create_unique_export_dir(exports_dir(), cut_name, &folder_error);
        // Without a folder of its own the export would have to write beside
        // other exports or elsewhere, so it stops here.
        if (made.empty()) {
            fail_export(*this, job, "Could not create the export folder (" + folder_error + ").");
            return;
        }
        dir = made;
        folder = base_name(dir);
        if (folder.size() > folder_suffix.size()) job.name = folder.substr(0, folder.size() - folder_suffix.size());
        // The folder's number ("-2") goes with the name wherever it is shown.
        const std::string shown_name = whole_name + job.name.substr(std::min(job.name.size(), cut_name.size()));
        const std::string stem = dir + "/" + job.name;
        // How a file is named to the user: its folder and its name.
        const auto shown = [&](const char* suffix) { return folder + "/" + job.name + suffix; };

        const std::vector<double> hr = rr.empty() ? std::vector<double>() : hr_series_10hz(job.ecg, rr, sample_rate);

        // The ECG, heart-rate, markers and EDF+ files. They are written on a
        // thread of their own while the analysis runs (they need nothing it
        // computes), and a failure is reported once both are over.
        const std::vector<Annotation> annotations = markers_to_annotations(job.markers);
        const auto write_files = [&] {
            // The same integer text as a saved recording (NaN as 0, clamped to 32 bits).
            must_write(write_text_file(stem + "_ECG.txt", saved_recording_text(job.ecg)), shown("_ECG.txt"));
            must_write(write_text_file(stem + "_HR.txt", hr_text(hr)), shown("_HR.txt"));
            must_write(write_text_file(stem + "_markers.csv", markers_csv(job.markers)), shown("_markers.csv"));
            must_write(write_edf(stem + ".edf", job.ecg, static_cast<int32_t>(sample_rate), shown_name, annotations,
                                 job.session_start),
                       shown(".edf"));
        };

        const bool long_enough =
            static_cast<double>(static_cast<int32_t>(job.ecg.size())) >= job.cycle_seconds * sample_rate;
        const bool analyse = long_enough && rr.size() >= 3;
        // One analysis at a time over all jobs; held until the matrices
        // below are gone.
        AnalysisTurns::Turn turn;
        if (analyse) {
            turn = analysis_turns.take("an export", [&](const std::string& running) {
                std::lock_guard<std::recursive_mutex> lock(mutex);
                export_waiting = waiting_text(running);
            });
            std::lock_guard<std::recursive_mutex> lock(mutex);
            export_waiting.clear();
        }
        TfrResult result;
        // The analysis is refused plainly rather than have the system end
        // the program for want of memory; the files are written all the same.
        const std::string no_room = analyse ? tfr_memory_refusal(job.ecg.size(), sample_rate) : std::string();
        if (!analyse || !no_room.empty()) {
            write_files();
            if (!no_room.empty()) {
                fail_export(*this, job, no_room + written());
                return;
            }
        } else {
            result = run_beside(write_files, [&] { return compute_tfr(job.ecg, rr, job.cycle_seconds, sample_rate); });
        }
        std::string skipped_because = analysis_skipped_because(job, rr, long_enough);
        if (analyse && !result.ok) skipped_because = "the time-frequency analysis could not be computed";
        if (result.ok) {
            const char sex_char = job.sex == "F" ? 'F' : 'M';
            // The two images side by side.
            RgbImage image_a;
            const RgbImage image_b = run_beside(
                [&] {
                    image_a = tfr_to_rgb(result.power3, result.rows, result.cols, result.centre3, result.half3,
                                         result.resonance_row, sex_char, job.age, job.cycle_seconds, sample_rate, 1.0);
                },
                [&] {
                    return tfr_to_rgb(result.power10, result.rows, result.cols, result.centre10, result.half10,
                                      result.resonance_row, sex_char, job.age, job.cycle_seconds, sample_rate, 1.0);
                });
            const double mean = mean_logpower(result.logpower);
            must_write(write_text_file(stem + "_ZQW_logpower.csv",
                                       logpower_csv(shown_name, result.logpower, mean, job.markers, job.cycle_seconds)),
                       shown("_ZQW_logpower.csv"));
            const std::vector<ReportRow> rows =
                export_report_rows(job, result.logpower.size(), rr.size(), stamp_readable());
            must_write(write_through_temporary(stem + "_report.pdf",
                                               [&](const std::string& temporary) {
                                                   return write_report_pdf(temporary, shown_name, rows, result.logpower,
                                                                           mean, image_a, image_b, hr, sex_char,
                                                                           job.age, job.cycle_seconds, annotations);
                                               }),
                       shown("_report.pdf"));
        }
        result = TfrResult{};
        turn.give_back();

        // The export folder holds the markers all the same; the result says
        // what is missing beside the saved recording.
        std::string published = "{\"folder\":" + json_quote(job.name + folder_suffix);
        if (!markers_warning.empty()) published += ",\"warning\":" + json_quote(markers_warning);
        if (!skipped_because.empty()) {
            // The export is done, but without the report the button promised:
            // the result says which files are missing and why.
            const std::string csv = job.name + "_ZQW_logpower.csv", pdf = job.name + "_report.pdf";
            published += ",\"not_written\":[" + json_quote(csv) + "," + json_quote(pdf) + "],\"note\":" +
                         json_quote("Not written: " + csv + " and " + pdf + ", because " + skipped_because + ".");
        }
        publish_export(*this, job, "done", published + "}", "");
    } catch (const WriteFailure& failure) {
        fail_export(*this, job, "Could not write " + failure.file + "." + written());
    } catch (const std::bad_alloc&) {
        fail_export(*this, job, tfr_out_of_memory(job.ecg.size(), sample_rate) + written());
    } catch (const std::exception& e) {
        fail_export(*this, job, e.what() + written());
    } catch (...) {
        fail_export(*this, job, "unknown error" + written());
    }
}
