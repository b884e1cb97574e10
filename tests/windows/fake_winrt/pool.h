#pragma once
// The fake's own threads, standing in for the platform's thread pool: tasks
// run at a given time on one of a few worker threads, never on the thread
// that scheduled them, so that completions and events reach the program
// the way the platform delivers them.
#include <chrono>
#include <functional>

namespace fakewinrt {

void runLater(std::chrono::milliseconds delay, std::function<void()> task);
void runAt(std::chrono::steady_clock::time_point when, std::function<void()> task);

}  // namespace fakewinrt
