#include "engine/batch_job.h"
#include "engine/export_job.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <functional>
#include <locale>
#include <map>
#include <memory>
#include <new>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "analysis/hr_series.h"
#include "analysis/tfr.h"
#include "engine/engine.h"
#include "engine/memory_check.h"
#include "engine/recording_readers.h"
#include "engine/saving.h"
#include "platform/file_path.h"

namespace stdfs = std::filesystem;

namespace {

constexpr double sample_rate = 130.0;
const char* const no_recordings = "No recordings (.txt raw ECG or .csv Kubios) found in that folder.";

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A double as a standard stream writes it by default, whatever the locale.
std::string default_number(double v) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << v;
    return out.str();
}

// A length in seconds to one decimal, as the user reads it.
std::string seconds_text(double seconds) { return json_number(std::round(seconds * 10) / 10) + " s"; }

// One recording file analysed as the report needs it; `ok` false when the
// file is unreadable, shorter than one breathing cycle or gives no analysis.
// `skipped` then says why, as the end of the batch names it to the user;
// `for_want_of_memory` tells a recording left out for lack of memory, which
// is a failure of the batch rather than of the file.
BatchRecording analyse_recording(const std::string& path, const BatchJob& job,
                                 const std::function<AnalysisTurns::Turn()>& take_turn, std::string& skipped,
                                 bool& for_want_of_memory) {
    BatchRecording out;
    for_want_of_memory = false;
    try {
        LoadedRecording rec = load_recording(path);
        if (!rec.rr_only) rec.samples = resample_to_130(rec.samples, job.import_fs);
        if (rec.samples.empty()) {
            skipped = "holds no ECG samples or RR intervals.";
            return out;
        }
        if (static_cast<double>(static_cast<int32_t>(rec.samples.size())) < job.cycle_seconds * sample_rate) {
            skipped = "too short (" + seconds_text(static_cast<double>(rec.samples.size()) / sample_rate) +
                      "; one breathing cycle is " + json_number(job.cycle_seconds) + " s).";
            return out;
        }
        // Held until the matrices below are gone: one analysis at a time
        // over all jobs, the memory check counting what the others hold.
        const AnalysisTurns::Turn turn = take_turn();
        skipped = tfr_memory_refusal(rec.samples.size(), sample_rate);
        if (!skipped.empty()) {
            for_want_of_memory = true;
            return out;
        }
        std::vector<double> rr = rr_intervals_for(rec);
        if (rr.size() < 3) {
            skipped = "too few heartbeats found (" + std::to_string(rr.size()) +
                      " RR intervals; at least 3 are needed).";
            return out;
        }
        TfrResult result = compute_tfr(rec.samples, rr, job.cycle_seconds, sample_rate);
        if (!result.ok) {
            skipped = "the time-frequency analysis could not be computed.";
            return out;
        }
        const char sex_char = job.sex == "F" ? 'F' : 'M';
        out.label = path_text(file_path(path).filename());
        out.series = result.logpower;
        out.mean = mean_logpower(out.series);
        out.hr = hr_series_10hz(rec.samples, rr, sample_rate);
        out.markers = markers_to_annotations(markers_within(load_markers_for(path), rec.samples.size()));
        out.image_a = tfr_to_rgb(result.power3, result.rows, result.cols, result.centre3, result.half3,
                                 result.resonance_row, sex_char, job.age, job.cycle_seconds, sample_rate, 1.0);
        out.image_b = tfr_to_rgb(result.power10, result.rows, result.cols, result.centre10, result.half10,
                                 result.resonance_row, sex_char, job.age, job.cycle_seconds, sample_rate, 1.0);
        out.ok = true;
    } catch (const std::bad_alloc&) {
        out = BatchRecording{};
        skipped = "ran out of memory.";
        for_want_of_memory = true;
    } catch (const std::length_error& e) {
        // The Kubios reader's refusals of RR lists no recording could give.
        out = BatchRecording{};
        skipped = std::string("could not be read (") + e.what() + ").";
    } catch (...) {
        out = BatchRecording{};
        skipped = "could not be read as a raw ECG or a Kubios export.";
    }
    return out;
}

// Writes one person's report and logpower CSV into a fresh export folder.
// Returns why they could not be written, or an empty text.
std::string write_person_outputs(const std::string& exports, const BatchGroup& group,
                                 const std::vector<BatchRecording>& records, const BatchJob& job) {
    const std::string file_name = file_name_part(sanitize_name(group.name));
    // Choosing and creating the folder is one step, so an export
    // running beside us never writes into the same folder.
    std::string error;
    const std::string dir = create_unique_export_dir(exports, file_name, &error);
    if (dir.empty()) return "could not create the export folder (" + error + ").";
    const std::vector<ReportRow> rows = {
        {"Date", stamp_readable()},
        {"Sex / Age", job.sex + " / " + std::to_string(job.age)},
        {"Periods", "in " + json_number(job.indur) + " s / out " + json_number(job.outdur) + " s"},
        {"Cycle length", json_number(job.cycle_seconds) + " s"},
        {"Files", std::to_string(records.size())},
    };
    const char sex_char = job.sex == "F" ? 'F' : 'M';
    const std::string folder = path_text(file_path(dir).filename());
    // A person's outputs are whole or not there: a report without its CSV
    // (or an empty folder that pushes the next run to a numbered one) would
    // pass for a finished batch. The folder is our own, made just now.
    const auto give_up = [&](const std::string& file) {
        const std::string cause = std::error_code(errno != 0 ? errno : EIO, std::generic_category()).message();
        std::error_code ec;
        stdfs::remove_all(file_path(dir), ec);
        return "could not write " + folder + "/" + file + " (" + cause + "); nothing of theirs was kept.";
    };
    const std::string report = file_name + "_report.pdf";
    if (!write_through_temporary(dir + "/" + report, [&](const std::string& temporary) {
            return write_batch_report_pdf(temporary, group.name, rows, records, sex_char, job.age, job.cycle_seconds,
                                          !job.single);
        }))
        return give_up(report);
    const std::string csv = file_name + "_ZQW_logpower.csv";
    if (!write_text_file(dir + "/" + csv, batch_logpower_csv(records, job.cycle_seconds))) return give_up(csv);
    return "";
}

// A folder as the system writes its paths, for the user to find it.
std::string shown_folder(const std::string& folder) {
    stdfs::path p = file_path(folder);
    return path_text(p.make_preferred());
}

}  // namespace

bool is_batch_recording_name(const std::string& file_name) {
    const std::string name = ascii_lower(file_name);
    const std::string ext = ascii_lower(path_text(file_path(file_name).extension()));
    if (ext != ".txt" && ext != ".csv") return false;
    if (ext == ".txt" && name.find("hrv") != std::string::npos) return false;
    if (name.size() > 12 && ends_with(name, "_markers.csv")) return false;
    if (name.size() > 17 && ends_with(name, "_zqw_logpower.csv")) return false;
    return true;
}

std::vector<BatchGroup> scan_batch_folder(const std::string& folder, bool single, const std::string& single_name) {
    std::map<std::string, std::vector<std::string>> by_parent;  // byte order of the folders' paths
    std::vector<std::string> all;
    std::error_code ec;
    if (stdfs::is_directory(file_path(folder), ec)) {
        stdfs::recursive_directory_iterator it(file_path(folder), stdfs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code type_ec;
            if (!it->is_regular_file(type_ec)) continue;
            const stdfs::path& p = it->path();
            if (!is_batch_recording_name(path_text(p.filename()))) continue;
            by_parent[path_text(p.parent_path())].push_back(path_text(p));
            all.push_back(path_text(p));
        }
    }
    std::vector<BatchGroup> groups;
    if (single) {
        if (all.empty()) return groups;
        std::sort(all.begin(), all.end());
        groups.push_back({single_name.empty() ? "import" : single_name, std::move(all)});
        return groups;
    }
    for (auto& [parent, files] : by_parent) {
        std::string name = path_text(file_path(parent).filename());
        std::sort(files.begin(), files.end());
        groups.push_back({name.empty() ? "recording" : name, std::move(files)});
    }
    return groups;
}

std::string batch_logpower_csv(const std::vector<BatchRecording>& records, double cycle_seconds) {
    size_t rows = 0;
    bool with_markers = false;
    for (const BatchRecording& r : records) {
        rows = std::max(rows, r.series.size());
        if (!r.markers.empty()) with_markers = true;
    }
    std::string out = "cycle";
    // Labels are file names, which may hold commas, quotes or line breaks.
    for (const BatchRecording& r : records) out += "," + csv_field(r.label);
    if (with_markers)
        for (const BatchRecording& r : records) out += "," + csv_field(r.label + "_markers");
    out += "\n";
    for (size_t i = 0; i < rows; ++i) {
        out += std::to_string(i);
        for (const BatchRecording& r : records) {
            out += ",";
            if (i < r.series.size() && !std::isnan(r.series[i])) out += default_number(r.series[i]);
        }
        if (with_markers) {
            const double from = static_cast<double>(i) * cycle_seconds;
            const double to = static_cast<double>(i + 1) * cycle_seconds;
            for (const BatchRecording& r : records) {
                out += ",";
                bool first = true;
                for (const Annotation& a : r.markers) {
                    if (!(from <= a.onset_s && a.onset_s < to)) continue;
                    if (!first) out += " ";
                    out += a.text;
                    first = false;
                }
            }
        }
        out += "\n";
    }
    out += "pow";
    for (const BatchRecording& r : records) {
        out += ",";
        if (!std::isnan(r.mean)) out += default_number(r.mean);
    }
    if (with_markers)
        for (size_t k = 0; k < records.size(); ++k) out += ",";
    out += "\n";
    return out;
}

void Engine::start_batch(const std::string& folder, bool single, std::string name) {
    auto job = std::make_unique<BatchJob>();
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (batch_running) return;
        batch_running = true;
        batch_status = "running";
        batch_total = 0;
        batch_done = 0;
        batch_msg = "Scanning…";
        batch_result.clear();
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        job->cycle_seconds = cycle_seconds;
        job->sex = sex;
        job->age = age;
        job->indur = indur;
        job->outdur = outdur;
        job->import_fs = fs;
    }
    job->engine = this;
    job->folder = folder;
    job->single = single;
    job->name = std::move(name);
    // A failure to start the thread propagates to the request.
    std::thread([job = std::move(job)] { job->engine->batch_worker(*job); }).detach();
}

void Engine::batch_worker(BatchJob& job) {
    // Nothing may escape a detached thread: every failure becomes the batch's status.
    try {
        std::vector<BatchGroup> groups = scan_batch_folder(job.folder, job.single, job.name);
        int32_t total = 0;
        for (const BatchGroup& g : groups) total += static_cast<int32_t>(g.files.size());
        {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            batch_total = total;
            batch_msg = total > 0 ? "Processing…" : no_recordings;
        }
        int32_t reports = 0;
        // What the final message names: each person without a report and
        // each recording left out, with the reason. Only failures (a report
        // that could not be written, a recording left out for want of
        // memory) make a batch without reports end "error"; recordings that
        // are too short or unreadable are the user's to know about, not a
        // failure of the batch.
        std::string notes;
        bool failures = false;
        for (const BatchGroup& group : groups) {
            std::vector<BatchRecording> records;
            std::string skipped_files;  // "file: reason" of each recording left out
            for (const std::string& path : group.files) {
                const std::string file = path_text(file_path(path).filename());
                {
                    std::lock_guard<std::recursive_mutex> lock(mutex);
                    batch_msg = "Processing " + group.name + " / " + file;
                }
                const auto take_turn = [&] {
                    AnalysisTurns::Turn turn = analysis_turns.take("a batch's current recording", [&](const std::string& running) {
                        std::lock_guard<std::recursive_mutex> lock(mutex);
                        batch_msg = waiting_text(running);
                    });
                    std::lock_guard<std::recursive_mutex> lock(mutex);
                    batch_msg = "Processing " + group.name + " / " + file;
                    return turn;
                };
                std::string skipped;
                bool for_want_of_memory = false;
                BatchRecording rec = analyse_recording(path, job, take_turn, skipped, for_want_of_memory);
                if (rec.ok) records.push_back(std::move(rec));
                if (!skipped.empty()) skipped_files += " " + file + ": " + skipped;
                failures = failures || for_want_of_memory;
                std::lock_guard<std::recursive_mutex> lock(mutex);
                batch_done += 1;
            }
            if (records.empty()) {
                notes += " No report for " + group.name + ":" + skipped_files;
                continue;
            }
            if (!skipped_files.empty()) notes += " Skipped for " + group.name + ":" + skipped_files;
            // One person's failure (a folder that cannot be made, a full
            // disk, memory) costs that person's report, not the others'.
            std::string failure;
            try {
                failure = write_person_outputs(exports_dir(), group, records, job);
            } catch (const std::exception& ex) {
                failure = ex.what();
            }
            if (failure.empty()) {
                ++reports;
            } else {
                notes += " No report for " + group.name + ": " + failure;
                failures = true;
            }
        }
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // Failures with nothing to show for them end "error", with no
        // result; a batch that simply found nothing usable ends "done".
        const bool failed = reports == 0 && failures;
        batch_status = failed ? "error" : "done";
        batch_result = failed ? "" : "{\"reports\":" + std::to_string(reports) + "}";
        if (failed)
            batch_msg = "Batch failed: no report written." + notes;
        else if (total > 0)
            batch_msg = "Done — " + std::to_string(reports) + " report(s) written to " + shown_folder(exports_dir()) +
                        "." + notes;
        batch_running = false;
    } catch (const std::exception& ex) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        batch_status = "error";
        batch_msg = std::string("Batch failed: ") + ex.what();
        batch_running = false;
    } catch (...) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        batch_status = "error";
        batch_msg = "Batch failed: unknown error";
        batch_running = false;
    }
}
