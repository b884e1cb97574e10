#pragma once
// One thread that runs posted tasks in the order they were posted: the
// simulated radio's own thread for its events, as a real radio stack
// delivers notifications on threads of its own.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class EventQueue {
public:
    EventQueue();
    ~EventQueue();  // shuts down
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Ignored after shutdown.
    void post(std::function<void()> task);
    // Lets the running task finish, drops the rest and joins the thread.
    // Must not be called from a task.
    void shutdown();

private:
    void run();

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool closing = false;
    std::thread thread;
};
