#pragma once
// The process's one pair of callback slots through which the link reports
// back to the Engine, and the functions that deliver through them.
//
// Every `connect` gives its link a new id, and `stop` moves the slots on to
// an id that no link has. A delivery names the link it comes from and is
// dropped unless that link still owns the slots, so a connection procedure
// or a notification of an earlier link never reaches the callbacks of a
// later session.
//
// Lock order: the link's mutex, then `mutex` here, then whatever the
// callbacks take (the Engine mutex). The callbacks run with `mutex` held.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ble/ble_manager.h"

struct CallbackSlots {
    std::mutex mutex;  // guards the two callbacks, held while either runs
    SampleCallback activeSampleCallback;
    StatusCallback activeStatusCallback;
    // The link id that owns the slots; written with `mutex` held, readable without.
    std::atomic<uint64_t> owner{0};
};

CallbackSlots& callbackSlots();

// A number never used before as a link id.
uint64_t newLinkId();

// Delivers a status text to the status callback when `linkId` owns the slots.
void emitStatus(const std::string& text, uint64_t linkId);

// Delivers decoded samples to the sample callback when `linkId` owns the
// slots; answers whether it did.
bool deliverSamples(const std::vector<double>& samples, uint64_t linkId);
