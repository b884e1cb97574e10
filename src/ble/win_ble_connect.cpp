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

const char* const failedText = "Bluetooth connection failed. See Documents/ZQW-Live/zqw_log.txt.";

}  // namespace

bool WinBle::superseded(uint64_t linkId) const { return callbackSlots().owner.load() != linkId; }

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
    found->addConnectionStatusChanged(
        [this, linkId](ConnectionStatus status) { onConnectionStatusChanged(status, linkId); });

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
    EventToken token = data->addValueChanged([this, linkId](const Bytes& value) { onEcgData(value, linkId); });
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (superseded(linkId)) {
            data->removeValueChanged(token);
            return;
        }
        // A link that was never stopped (a second connect) is let go first,
        // so that its handler does not stay registered.
        releaseLinkLocked();
        device = found;
        session = gattSession;
        service = pmd;
        controlChar = control;
        dataChar = data;
        dataToken = token;
    }

    data->writeClientConfiguration(ClientConfiguration::Notify);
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

    writeCharacteristic(control, pmdRequestEcgSettings, sizeof pmdRequestEcgSettings);
    for (int poll = 0; poll < settingsPolls && !controlAnswered; ++poll) {
        if (superseded(linkId)) return;
        platform->sleepFor(settingsPoll);
    }
    if (superseded(linkId)) return;
    bleLog(controlAnswered ? "settings response received" : "no settings response (sending start anyway)");
    platform->sleepFor(startDelay);
    if (superseded(linkId)) return;
    writeCharacteristic(control, pmdStartEcg, sizeof pmdStartEcg);
    {
        // Checked and set under the slots' mutex, where connect and stop
        // change the owner, so that a superseded procedure cannot mark a
        // later link as streaming.
        CallbackSlots& slots = callbackSlots();
        std::lock_guard<std::mutex> lock(slots.mutex);
        if (slots.owner.load() != linkId) return;
        streaming = true;
        if (slots.activeStatusCallback) slots.activeStatusCallback("Streaming ECG…");
    }
    bleLog("ECG start command sent");
}

void WinBle::writeCharacteristic(const CharacteristicRef& characteristic, const uint8_t* bytes, size_t count) {
    characteristic->writeWithResponse(Bytes(bytes, bytes + count));
}

void WinBle::onEcgData(const Bytes& value, uint64_t linkId) {
    try {
        std::vector<double> samples = decodeEcgFrame(value.data(), value.size());
        if (!samples.empty()) deliverSamples(samples, linkId);
    } catch (...) {
    }
}

void WinBle::onConnectionStatusChanged(ConnectionStatus status, uint64_t linkId) {
    if (status != ConnectionStatus::Disconnected) return;
    CallbackSlots& slots = callbackSlots();
    std::lock_guard<std::mutex> lock(slots.mutex);
    if (slots.owner.load() == linkId && streaming && slots.activeStatusCallback) slots.activeStatusCallback("Disconnected.");
}

void WinBle::onControlPointValue(uint64_t linkId) {
    if (!superseded(linkId)) controlAnswered = true;
}
