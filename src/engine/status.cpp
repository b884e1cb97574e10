#include "engine/engine.h"

// Placeholder snapshot until the live metrics land.
std::string Engine::status_json() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return "{\"mode\":" + json_quote(mode) + ",\"running\":" + (running ? "true" : "false") + "}";
}
