// The connection procedure: find the strap, find its PMD service, subscribe
// to the ECG data, ask for the ECG settings and start the stream; and the
// handlers that run on the platform's threads afterwards.
#include <optional>

#include "ble/ble_callbacks.h"
#include "ble/ble_log.h"
#include "ble/ble_text.h"
#include "ble/pmd_protocol.h"
#include "ble/win_ble.h"

using namespace blePlatform;

namespace {

constexpr int discoveryAttempts = 4;
constexpr std::chrono::milliseconds attemptPause{1500};
constexpr int settingsPolls = 40;
constexpr std::chrono::milliseconds settingsPoll{50};
constexpr std::chrono::milliseconds startDelay{200};
// The strap sends its first frame well within a second of the start
// command; 5 s without one means no ECG is coming.
constexpr int firstFramePolls = 100;
constexpr std::chrono::milliseconds firstFramePoll{50};
// An ECG frame of 73 samples is 229 bytes; a notification carries the MTU
// less 3 bytes of header.
constexpr int ecgFrameMtu = 232;

const char* const failedText = "Bluetooth connection failed. See Documents/ZQW-Live/zqw_log.txt.";

}  // namespace

bool WinBle::superseded(uint64_t linkId) const { return callbackSlots().owner.load() != linkId; }

// The handler may not have heard of a drop yet when a write fails because
// of it, so the device is asked as well.
bool WinBle::connectionLost(const DeviceRef& found, const LinkWatch& watch) {
    if (watch.dropped) return true;
    try {
        return found->connectionStatus() == ConnectionStatus::Disconnected;
    } catch (...) {
        return false;
    }
}

void WinBle::connectWorker(std::string address, uint64_t linkId) {
    try {
        connectAndStream(address, linkId);
    } catch (...) {
        // A superseded procedure fails quietly: its failure is no news to the
        // session that replaced it.
        if (!superseded(linkId)) {
            emitStatus(failedText, linkId);
            bleLog("connect exception");
        }
    }
    std::lock_guard<std::mutex> lock(threadsMutex);
    --runningThreads;
    threadsDone.notify_all();
}

void WinBle::connectAndStream(std::string addressText, uint64_t linkId) {
    enterMta();
    // An earlier link still being let go finishes first, so that its
    // disconnection cannot land on the connection made here.
    if (!waitForReleases(linkId)) return;
    Address address = parseBluetoothAddress(addressText);
    bleLog("connect " + addressText);
    emitStatus("Connecting…", linkId);

    // Objects that are not stored below are released when the procedure
    // ends, which closes them.
    DeviceRef found = platform->deviceFromAddress(address);
    if (superseded(linkId)) return;
    if (!found) {
        emitStatus(std::string("Device not found. Try scanning again, or pair the H10 in ") + bluetoothSettingsPlace() +
                       " first.",
                   linkId);
        return;
    }
    auto watch = std::make_shared<LinkWatch>();
    found->addConnectionStatusChanged(
        [this, linkId, watch](ConnectionStatus status) { onConnectionStatusChanged(status, linkId, *watch); });

    SessionRef gattSession;
    try {
        gattSession = platform->sessionForDevice(found->deviceId());
        if (!gattSession) throw PlatformError("no GATT session");
        gattSession->setMaintainConnection(true);
        bleLog("GattSession: MaintainConnection=true");
    } catch (...) {
        bleLog("GattSession maintain unavailable");
    }
    if (superseded(linkId)) return;

    std::string last = "none";
    std::optional<ServicesResult> result;
    for (int attempt = 1; attempt <= discoveryAttempts; ++attempt) {
        const std::string n = std::to_string(attempt);
        if (attempt > 1) {
            emitStatus("Connecting… (attempt " + n + " of 4)", linkId);
            platform->sleepFor(attemptPause);
            if (superseded(linkId)) return;
        }
        try {
            if (attempt == 3) {
                // A full discovery can wake a strap whose PMD service did not show.
                ServicesResult all = found->allServices();
                bleLog("full discovery: " + gattStatusText(all.status) + ", " + std::to_string(all.services.size()) +
                       " services");
                if (superseded(linkId)) return;
            }
            result = found->servicesForUuid(pmdServiceUuid);
            last = gattStatusText(result->status);
            bleLog("PMD discovery attempt " + n + ": " + last + ", " + std::to_string(result->services.size()) +
                   " svc, conn=" + std::to_string(int(found->connectionStatus())));
        } catch (...) {
            last = "exception";
            bleLog("PMD discovery attempt " + n + ": exception");
            result.reset();
        }
        if (superseded(linkId)) return;
        if (result && result->status == GattStatus::Success && !result->services.empty()) break;
    }
    if (!result || result->status != GattStatus::Success || result->services.empty()) {
        emitStatus("Could not reach the Polar ECG service (" + last + "). Moisten the strap, keep it close, and in " +
                       bluetoothSettingsPlace() + " pair the H10, then try again.",
                   linkId);
        bleLog("PMD service not found after retries (" + last + ")");
        return;
    }
    watch->connected = true;

    ServiceRef pmd = result->services.front();
    CharacteristicsResult controls = pmd->characteristicsForUuid(pmdControlPointUuid);
    if (superseded(linkId)) return;
    CharacteristicsResult datas = pmd->characteristicsForUuid(pmdDataUuid);
    if (superseded(linkId)) return;
    if (controls.characteristics.empty() || datas.characteristics.empty()) {
        emitStatus("Polar ECG characteristics missing.", linkId);
        bleLog("control/data char missing");
        return;
    }
    CharacteristicRef control = controls.characteristics.front();
    CharacteristicRef data = datas.characteristics.front();

    emitStatus("Connected. Starting ECG…", linkId);
    EventToken token =
        data->addValueChanged([this, linkId, watch](const Bytes& value) { onEcgData(value, linkId, *watch); });
    std::function<void()> earlier;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (superseded(linkId)) {
            data->removeValueChanged(token);
            return;
        }
        // A link that was never stopped (a second connect) is let go, so
        // that its handler does not stay registered; it is closed below,
        // outside the lock.
        earlier = takeLinkLocked();
        device = found;
        session = gattSession;
        service = pmd;
        controlChar = control;
        dataChar = data;
        dataToken = token;
    }
    if (earlier) earlier();

    if (refused(data->writeClientConfiguration(ClientConfiguration::Notify), "data notifications", found, linkId, *watch))
        return;
    if (superseded(linkId)) return;
    controlAnswered = false;
    try {
        control->addValueChanged([this, linkId](const Bytes&) { onControlPointValue(linkId); });
    } catch (...) {
    }
    try {
        control->writeClientConfiguration(ClientConfiguration::Notify);
    } catch (...) {
    }
    if (superseded(linkId)) return;

    if (refused(writeCharacteristic(control, pmdRequestEcgSettings, sizeof pmdRequestEcgSettings), "settings request",
                found, linkId, *watch))
        return;
    for (int poll = 0; poll < settingsPolls && !controlAnswered && !watch->dropped; ++poll) {
        if (superseded(linkId)) return;
        platform->sleepFor(settingsPoll);
    }
    if (superseded(linkId)) return;
    bleLog(controlAnswered ? "settings response received" : "no settings response (sending start anyway)");
    platform->sleepFor(startDelay);
    if (superseded(linkId)) return;
    if (connectionLost(found, *watch)) {
        bleLog("connection lost before the ECG start command");
        return;
    }
    if (refused(writeCharacteristic(control, pmdStartEcg, sizeof pmdStartEcg), "start command", found, linkId, *watch))
        return;
    // Read before streaming is announced: a stop that follows the
    // announcement at once lets the characteristic go.
    int mtu = 0;
    try {
        mtu = data->negotiatedMtu();
    } catch (...) {
    }
    {
        // Checked and set under the slots' mutex, where connect and stop
        // change the owner, so that a superseded procedure cannot mark a
        // later link as streaming.
        CallbackSlots& slots = callbackSlots();
        std::lock_guard<std::mutex> lock(slots.mutex);
        if (slots.owner.load() != linkId) return;
        streaming = true;
        if (slots.activeStatusCallback && !watch->dropped) slots.activeStatusCallback("Streaming ECG…");
    }
    bleLog("ECG start command sent");
    if (mtu <= 0)
        bleLog("ECG data MTU: unknown");
    else
        bleLog("ECG data MTU: " + std::to_string(mtu) +
               (mtu < ecgFrameMtu ? " (below " + std::to_string(ecgFrameMtu) + ": ECG frames arrive cut short)" : ""));
    awaitFirstFrame(linkId, *watch);
}

bool WinBle::refused(GattStatus status, const char* what, const DeviceRef& found, uint64_t linkId,
                     const LinkWatch& watch) {
    if (status == GattStatus::Success) return false;
    if (superseded(linkId)) return true;
    if (connectionLost(found, watch)) {
        // The write failed because the strap went away, as "Disconnected." has said.
        bleLog(std::string("connection lost before the ") + what + " was answered");
        return true;
    }
    bleLog(std::string("strap refused the ") + what + " (" + gattStatusText(status) + ")");
    emitStatus("The strap refused to start ECG (" + gattStatusText(status) + "). Pair the H10 in " +
                   bluetoothSettingsPlace() + ", then try again.",
               linkId);
    return true;
}

void WinBle::awaitFirstFrame(uint64_t linkId, const LinkWatch& watch) {
    for (int poll = 0; poll < firstFramePolls && !watch.frameSeen && !watch.dropped; ++poll) {
        if (superseded(linkId)) return;
        platform->sleepFor(firstFramePoll);
    }
    bool silent = false;
    {
        CallbackSlots& slots = callbackSlots();
        std::lock_guard<std::mutex> lock(slots.mutex);
        if (slots.owner.load() != linkId || watch.frameSeen || watch.dropped) return;
        silent = true;
        if (slots.activeStatusCallback)
            slots.activeStatusCallback(std::string("No ECG from the strap. Moisten the strap, keep it close, and pair the "
                                                   "H10 in ") +
                                       bluetoothSettingsPlace() + ", then try again.");
    }
    if (silent) bleLog("no ECG frame within 5 s of the start command");
}

GattStatus WinBle::writeCharacteristic(const CharacteristicRef& characteristic, const uint8_t* bytes, size_t count) {
    return characteristic->writeWithResponse(Bytes(bytes, bytes + count));
}

void WinBle::onEcgData(const Bytes& value, uint64_t linkId, LinkWatch& watch) {
    try {
        std::vector<double> samples = decodeEcgFrame(value.data(), value.size());
        if (!samples.empty() && deliverSamples(samples, linkId)) watch.frameSeen = true;
    } catch (...) {
    }
}

// A drop at any point after the strap's service was found, before the first
// frame as well as while streaming, is told once; a reconnection says nothing.
void WinBle::onConnectionStatusChanged(ConnectionStatus status, uint64_t linkId, LinkWatch& watch) {
    if (status == ConnectionStatus::Connected) {
        watch.dropped = false;
        return;
    }
    if (!watch.connected) return;
    CallbackSlots& slots = callbackSlots();
    std::lock_guard<std::mutex> lock(slots.mutex);
    if (slots.owner.load() != linkId || watch.dropped.exchange(true)) return;
    if (slots.activeStatusCallback) slots.activeStatusCallback("Disconnected.");
}

void WinBle::onControlPointValue(uint64_t linkId) {
    if (!superseded(linkId)) controlAnswered = true;
}
