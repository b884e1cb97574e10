#pragma once
// One time-frequency analysis at a time. Its two power matrices take
// 2.5 kB per sample (1.2 GB for an hour), and a TFR, an export and a batch
// asked for together would hold them all at once; so each analysis takes
// its turn here first, and later ones wait in the order they asked.
//
// The lock inside is taken alone: nothing is called while it is held, so it
// stands beside the Engine mutex in either order.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class AnalysisTurns {
public:
    // The right to run one analysis; given back when it is destroyed.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
        Turn& operator=(Turn&& other) noexcept;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { give_back(); }
        void give_back();

    private:
        friend class AnalysisTurns;
        explicit Turn(AnalysisTurns* owner) : owner_(owner) {}
        AnalysisTurns* owner_ = nullptr;
    };

    // Waits until every analysis that asked earlier has ended, then gives
    // the turn to `what` (how a waiting job names it: "an export").
    // `waiting` is called, without any lock held, each time the caller
    // must wait behind another analysis, with that analysis's `what`;
    // a failure inside it is ignored.
    Turn take(const std::string& what, const std::function<void(const std::string& running)>& waiting);

    // What runs now ("" when nothing does).
    std::string running();

private:
    void give_back();

    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t next_ticket_ = 0;
    uint64_t serving_ = 0;  // the ticket whose analysis runs or may run now
    std::string running_;
};

// What a job that waits shows: "Waiting for an export to finish…".
std::string waiting_text(const std::string& running);
