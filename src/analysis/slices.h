#pragma once
// Splitting a computation whose parts are independent over threads.
#include <cstddef>
#include <thread>
#include <vector>

namespace analysis_detail {

// Runs part(s) for s = 0 .. slices - 1: slice 0 on the calling thread, the
// others on threads of their own, each where the system has none to spare
// on the calling thread instead. Returns once every slice is done.
template <class Part>
void run_slices(size_t slices, const Part& part) {
    std::vector<std::thread> helpers;
    for (size_t s = 1; s < slices; ++s) {
        try {
            helpers.emplace_back([&part, s] { part(s); });
        } catch (...) {
            part(s);
        }
    }
    part(0);
    for (auto& t : helpers) t.join();
}

}  // namespace analysis_detail
