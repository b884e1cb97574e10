/*
 * Runs posted tasks one at a time on a thread that starts with the object and sleeps until a task
 * or the shutdown wakes it.
 */
#include "ble/ble_event_queue.h"

// The thread member is declared last, so the mutex, queue and flag that run uses exist before it
// starts.
EventQueue::EventQueue() : thread(&EventQueue::run, this) {}

EventQueue::~EventQueue() { shutdown(); }

void EventQueue::post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex);
    if (closing) return;
    tasks.push_back(std::move(task));
    wake.notify_one();
}

void EventQueue::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        closing = true;
        tasks.clear();
        wake.notify_one();
    }
    if (thread.joinable()) thread.join();
}

void EventQueue::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return closing || !tasks.empty(); });
            if (closing) return;
            // Moved out so that the task runs with the mutex free and may itself post.
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        try {
            task();
        } catch (...) {
            // A failing handler is the handler's affair, not the radio's.
        }
    }
}
