#include "engine/analysis_turns.h"

AnalysisTurns::Turn& AnalysisTurns::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        give_back();
        owner_ = other.owner_;
        other.owner_ = nullptr;
    }
    return *this;
}

void AnalysisTurns::Turn::give_back() {
    if (owner_) owner_->give_back();
    owner_ = nullptr;
}

AnalysisTurns::Turn AnalysisTurns::take(const std::string& what,
                                        const std::function<void(const std::string& running)>& waiting) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ticket = next_ticket_++;
    std::string told;
    while (serving_ != ticket) {
        // Named once per analysis waited for; between two of them nothing
        // runs for a moment, which is not worth a word.
        if (!running_.empty() && running_ != told) {
            told = running_;
            lock.unlock();
            try {
                waiting(told);
            } catch (...) {
                // Only the waiting text is lost; the ticket must be kept.
            }
            lock.lock();
            continue;
        }
        changed_.wait(lock);
    }
    running_ = what;
    lock.unlock();
    changed_.notify_all();  // the others wait behind this one now
    return Turn(this);
}

std::string AnalysisTurns::running() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

void AnalysisTurns::give_back() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++serving_;
        running_.clear();
    }
    changed_.notify_all();
}

std::string waiting_text(const std::string& running) { return "Waiting for " + running + " to finish\xE2\x80\xA6"; }
