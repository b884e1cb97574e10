/*
 * Holds the process's callback slots, hands out link ids and delivers a link's texts and samples,
 * checking ownership and calling back under one lock so that the owner cannot change in between.
 */
#include "ble/ble_callbacks.h"

CallbackSlots& callbackSlots() {
    // Built on first use, so that it is usable before start-up.
    static CallbackSlots slots;
    return slots;
}

uint64_t newLinkId() {
    // Ids start at 1, so the slots' initial owner 0 matches no link.
    static std::atomic<uint64_t> last{0};
    return ++last;
}

void emitStatus(const std::string& text, uint64_t linkId) {
    CallbackSlots& slots = callbackSlots();
    std::lock_guard<std::mutex> lock(slots.mutex);
    if (slots.owner.load() == linkId && slots.activeStatusCallback) slots.activeStatusCallback(text);
}

bool deliverSamples(const std::vector<double>& samples, uint64_t linkId) {
    CallbackSlots& slots = callbackSlots();
    std::lock_guard<std::mutex> lock(slots.mutex);
    if (slots.owner.load() != linkId || !slots.activeSampleCallback) return false;
    slots.activeSampleCallback(samples);
    return true;
}
