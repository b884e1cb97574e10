// The TFR job: the time-frequency analysis of the session so far, rendered as
// two PNG images that the page shows as data URLs. It runs on a detached
// thread of its own and takes the Engine mutex only to copy and to publish.
#include "engine/tfr_job.h"

#include <exception>
#include <memory>
#include <new>
#include <thread>

#include "analysis/rr.h"
#include "analysis/tfr.h"
#include "engine/engine.h"
#include "engine/memory_check.h"
#include "report/base64.h"
#include "report/tfr_image.h"

namespace {

constexpr double sample_rate = 130.0;
constexpr int32_t max_bpm = 300;
constexpr double web_stretch = 1.5;
const char too_little_data[] = "Not enough data recorded yet.";
const char analysis_failed[] = "Could not compute TFR (recording may be too short).";

std::string png_data_url(const std::vector<uint8_t>& png) { return "data:image/png;base64," + base64_encode(png); }

// How a job ended: "done" with both images, "error" with a message, or
// nothing at all for a replaced session's job, which is not computed.
struct TfrOutcome {
    std::string status;  // "done", "error" or empty
    std::string message;
    std::string url3, url10;
};

TfrOutcome failed(std::string message) { return {"error", std::move(message), "", ""}; }

// The analysis and the two images; the caller holds the analysis turn.
TfrOutcome analyse(const TfrJob& job) {
    // Refused plainly, before anything is computed, rather than have the
    // system end the program for want of memory.
    const std::string no_room = tfr_memory_refusal(job.ecg.size(), sample_rate);
    if (!no_room.empty()) return failed(no_room);
    std::vector<double> rr;
    try {
        rr = ecg_to_rr(job.ecg, sample_rate, max_bpm);
    } catch (...) {
        rr.clear();
    }
    TfrResult result;
    if (rr.size() >= 3) result = compute_tfr(job.ecg, rr, job.cycle_seconds, sample_rate);
    if (!result.ok) return failed(analysis_failed);
    const char sex_char = job.sex == "F" ? 'F' : 'M';
    TfrOutcome out{"done", "", "", ""};
    out.url3 = png_data_url(tfr_to_png(result.power3, result.rows, result.cols, result.centre3, result.half3,
                                       result.resonance_row, sex_char, job.age, job.cycle_seconds, sample_rate,
                                       web_stretch));
    out.url10 = png_data_url(tfr_to_png(result.power10, result.rows, result.cols, result.centre10, result.half10,
                                        result.resonance_row, sex_char, job.age, job.cycle_seconds, sample_rate,
                                        web_stretch));
    return out;
}

}  // namespace

void Engine::start_tfr() {
    auto job = std::make_unique<TfrJob>();
    job->engine = this;
    {
        // One locked step: a job of the last session that ends meanwhile
        // must see this one counted before it may put "computing" back to "idle".
        std::lock_guard<std::recursive_mutex> lock(mutex);
        job->ecg = ecg_snapshot();
        job->cycle_seconds = cycle_seconds;
        job->sex = sex;
        job->age = age;
        job->session = session_id;
        tfr_waiting.clear();
        if (static_cast<double>(job->ecg.size()) < job->cycle_seconds * sample_rate) {
            tfr_status = "error";
            tfr_error = too_little_data;
            return;
        }
        tfr_status = "computing";
        tfr_error.clear();
        ++tfr_jobs;
    }
    try {
        std::thread([job = std::move(job)] { job->engine->tfr_worker(*job); }).detach();
    } catch (...) {
        // A failure to start the thread propagates to the request.
        std::lock_guard<std::recursive_mutex> lock(mutex);
        --tfr_jobs;
        throw;
    }
}

void Engine::tfr_worker(TfrJob& job) {
    // Nothing may escape a detached thread: every failure becomes the job's status.
    TfrOutcome outcome;
    try {
        AnalysisTurns::Turn turn = analysis_turns.take("a time-frequency analysis", [&](const std::string& running) {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            if (job.session == session_id) tfr_waiting = waiting_text(running);
        });
        bool current = false;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            current = job.session == session_id;
            if (current) tfr_waiting.clear();
        }
        // The images of a replaced session would only be thrown away.
        if (current) outcome = analyse(job);
    } catch (const std::bad_alloc&) {
        outcome = failed(tfr_out_of_memory(job.ecg.size(), sample_rate));
    } catch (const std::exception& e) {
        outcome = failed(e.what());
    } catch (...) {
        outcome = failed("unknown error");
    }
    // The end is published only into the session the job was started for:
    // after a new start (or New and a start) the page shows that session.
    std::lock_guard<std::recursive_mutex> lock(mutex);
    --tfr_jobs;
    if (job.session != session_id) {
        // The "computing" the last session's job left behind ends with it.
        if (tfr_jobs == 0 && tfr_status == "computing") tfr_status = "idle";
        return;
    }
    tfr_waiting.clear();
    if (outcome.status == "done") {
        tfr3 = std::move(outcome.url3);
        tfr10 = std::move(outcome.url10);
        tfr_ready = true;
    } else {
        tfr_error = outcome.message;
    }
    tfr_status = outcome.status;
}
