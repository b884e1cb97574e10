// The TFR job: the time-frequency analysis of the session so far, rendered as
// two PNG images that the page shows as data URLs. It runs on a detached
// thread of its own and takes the Engine mutex only to copy and to publish.
#include "engine/tfr_job.h"

#include <exception>
#include <memory>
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

// The job's end, published only into the session it was started for: after
// a new start (or New and a start) the page shows that session, not this one.
void fail_tfr(Engine& e, const TfrJob& job, const std::string& message) {
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    if (job.session != e.session_id) return;
    e.tfr_status = "error";
    e.tfr_error = message;
}

}  // namespace

void Engine::start_tfr() {
    auto job = std::make_unique<TfrJob>();
    job->engine = this;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        job->ecg = ecg_snapshot();
        job->cycle_seconds = cycle_seconds;
        job->sex = sex;
        job->age = age;
        job->session = session_id;
        tfr_status = "computing";
        tfr_error.clear();
    }
    if (static_cast<double>(job->ecg.size()) < job->cycle_seconds * sample_rate) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        tfr_status = "error";
        tfr_error = too_little_data;
        return;
    }
    // A failure to start the thread propagates to the request.
    std::thread([job = std::move(job)] { job->engine->tfr_worker(*job); }).detach();
}

void Engine::tfr_worker(TfrJob& job) {
    // Nothing may escape a detached thread: every failure becomes the job's status.
    try {
        // Refused plainly, before anything is computed, rather than have the
        // system end the program for want of memory.
        const std::string no_room = tfr_memory_refusal(job.ecg.size(), sample_rate);
        if (!no_room.empty()) {
            fail_tfr(*this, job, no_room);
            return;
        }
        std::vector<double> rr;
        try {
            rr = ecg_to_rr(job.ecg, sample_rate, max_bpm);
        } catch (...) {
            rr.clear();
        }
        TfrResult result;
        if (rr.size() >= 3) result = compute_tfr(job.ecg, rr, job.cycle_seconds, sample_rate);
        if (!result.ok) {
            fail_tfr(*this, job, analysis_failed);
            return;
        }
        const char sex_char = job.sex == "F" ? 'F' : 'M';
        std::string url3 = png_data_url(tfr_to_png(result.power3, result.rows, result.cols, result.centre3,
                                                   result.half3, result.resonance_row, sex_char, job.age,
                                                   job.cycle_seconds, sample_rate, web_stretch));
        std::string url10 = png_data_url(tfr_to_png(result.power10, result.rows, result.cols, result.centre10,
                                                    result.half10, result.resonance_row, sex_char, job.age,
                                                    job.cycle_seconds, sample_rate, web_stretch));
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (job.session != session_id) return;
        tfr3 = std::move(url3);
        tfr10 = std::move(url10);
        tfr_ready = true;
        tfr_status = "done";
    } catch (const std::exception& e) {
        fail_tfr(*this, job, e.what());
    } catch (...) {
        fail_tfr(*this, job, "unknown error");
    }
}
