#pragma once
// Helper threads that start before their shared input exists: they do idle
// work (faulting in memory they will need) while the calling thread prepares
// the input, and begin the real work together once it is ready.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace analysis_detail {

// Writes one value into every 4 KiB of [p, p + count), so that the system
// maps those pages now instead of when the values are first written.
template <class T>
void touch_pages(T* p, size_t count) {
    volatile T* v = p;
    for (size_t i = 0; i < count; i += 4096 / sizeof(T)) v[i] = T{};
}

class StartLine {
public:
    // Helpers: whether to stop the idle work, and the size the calling
    // thread has published so far (0: none yet).
    bool opening() const { return opening_.load(std::memory_order_acquire); }
    size_t size() const { return size_.load(std::memory_order_acquire); }

    // Helper with no idle work left: waits until a size is published or the
    // line opens.
    void wait_for_size() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return size_ != 0 || opening_; });
    }

    // Helper done with its idle work: waits for the start. True when the
    // work goes ahead, false when it was called off.
    bool arrive() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return started_; });
        return !called_off_;
    }

    // Calling thread.
    void publish_size(size_t n) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            size_.store(n, std::memory_order_release);
        }
        changed_.notify_all();
    }

    // Calling thread, once: stops the idle work and, when all `helpers` have
    // arrived (so no idle work is still touching memory), lets them start,
    // or calls the work off. Everything written before is visible to them.
    void start(size_t helpers, bool call_off) {
        std::unique_lock<std::mutex> lock(mutex_);
        opening_.store(true, std::memory_order_release);
        called_off_ = call_off;
        changed_.notify_all();
        changed_.wait(lock, [&] { return arrived_ == helpers; });
        started_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<bool> opening_{false};
    std::atomic<size_t> size_{0};
    size_t arrived_ = 0;
    bool started_ = false, called_off_ = false;
};

}  // namespace analysis_detail
