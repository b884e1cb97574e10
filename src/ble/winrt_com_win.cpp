// The helpers of winrt_com_win.h that need no template.
#include "ble/winrt_com_win.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ble/ble_log.h"
#include "platform/utf16_win.h"

namespace winrtCom {

namespace {

// operationTimeLimit falls back to this value when the variable is unset, empty or rejected. Its
// message spells the number out as text, so the two have to change together.
constexpr std::chrono::milliseconds defaultTimeLimit{15000};

}  // namespace

GUID toGuid(const winrtIid::Guid& guid) {
    GUID result;
    result.Data1 = guid.data1;
    result.Data2 = guid.data2;
    result.Data3 = guid.data3;
    std::copy(guid.data4, guid.data4 + 8, result.Data4);
    return result;
}

winrtIid::Guid fromGuid(const GUID& guid) {
    winrtIid::Guid result{};
    result.data1 = guid.Data1;
    result.data2 = guid.Data2;
    result.data3 = guid.Data3;
    std::copy(guid.Data4, guid.Data4 + 8, result.data4);
    return result;
}

void failWith(const std::string& text) {
    bleLog("WinRT: " + text);
    throw blePlatform::PlatformError(text);
}

void fail(const std::string& what, HRESULT result) {
    // "0x", eight digits and the terminating null take 11 characters. The unsigned cast keeps the
    // sign bit as a plain digit, so E_FAIL prints as 0x80004005.
    char code[32];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    failWith(what + " failed (HRESULT " + code + ")");
}

HString::HString(const std::wstring& text) {
    HRESULT result = WindowsCreateString(text.c_str(), static_cast<UINT32>(text.size()), &handle);
    if (FAILED(result)) fail("WindowsCreateString", result);
}

void HString::reset() {
    // The exchange clears the handle before the string is deleted, so a later reset or the
    // destructor finds null and does not delete it twice.
    if (handle) WindowsDeleteString(std::exchange(handle, nullptr));
}

std::string HString::utf8() const {
    UINT32 length = 0;
    // The length comes with the buffer, so null characters inside the text are kept rather than
    // ending it early.
    const wchar_t* text = WindowsGetStringRawBuffer(handle, &length);
    if (!text || length == 0) return std::string();
    return utf8_from_utf16(std::wstring(text, length));
}

void closeQuietly(IUnknown* object) {
    if (!object) return;
    winrtAbi::IClosable* closable = nullptr;
    if (SUCCEEDED(object->QueryInterface(iidOf(winrtIid::IClosable), reinterpret_cast<void**>(&closable))) &&
        closable) {
        closable->Close();
        closable->Release();
    }
}

std::chrono::milliseconds operationTimeLimit() {
    // The environment is read once, on the first call; later changes to the variable have no
    // effect in this process.
    static const std::chrono::milliseconds limit = [] {
        const char* text = std::getenv("ZQW_BLE_WAIT_MS");
        if (!text || !*text) return defaultTimeLimit;
        char* end = nullptr;
        long long value = std::strtoll(text, &end, 10);
        // "250x" stops at the x and "abc" at its first letter, so both leave a character at end
        // and are rejected. A number too large for long long is clamped by strtoll and then fails
        // the upper bound.
        if (*end != '\0' || value <= 0 || value > 3600000) {
            std::fprintf(stderr, "[ble] ZQW_BLE_WAIT_MS \"%s\" is not a number of milliseconds (1 to 3600000): 15000\n",
                         text);
            return defaultTimeLimit;
        }
        return std::chrono::milliseconds(value);
    }();
    return limit;
}

void closeOperation(IInspectable* operation) {
    winrtAbi::IAsyncInfo* info = nullptr;
    if (SUCCEEDED(operation->QueryInterface(iidOf(winrtIid::IAsyncInfo), reinterpret_cast<void**>(&info))) && info) {
        info->Close();
        info->Release();
    }
}

void awaitCompletion(IInspectable* operation, Completion& completion, const std::string& what,
                     std::chrono::milliseconds limit) {
    bool done;
    INT32 status;
    {
        std::unique_lock<std::mutex> lock(completion.mutex);
        // The predicate covers a handler that ran before this wait began, and spurious wake-ups.
        // The result is false only if the time ran out with done still unset.
        done = completion.changed.wait_for(lock, limit, [&completion] { return completion.done; });
        status = completion.status;
    }
    // The operation stays open on success, because await still has to call GetResults before
    // closing it.
    if (done && status == winrtAbi::asyncCompleted) return;

    ComPtr<winrtAbi::IAsyncInfo> info;
    operation->QueryInterface(iidOf(winrtIid::IAsyncInfo), reinterpret_cast<void**>(info.put()));
    if (!done) {
        if (info) {
            info->Cancel();
            info->Close();
        }
        failWith(what + ": no answer within " + std::to_string(limit.count()) + " ms (cancelled)");
    }
    // Stays E_FAIL if the object has no IAsyncInfo or get_ErrorCode leaves it alone.
    HRESULT code = E_FAIL;
    if (info) info->get_ErrorCode(&code);
    if (info) info->Close();
    if (status == winrtAbi::asyncCanceled) failWith(what + " was cancelled");
    // A success code here would make the message contradict itself, so E_FAIL replaces it.
    if (status == winrtAbi::asyncError) fail(what, FAILED(code) ? code : E_FAIL);
    failWith(what + " ended with status " + std::to_string(status));
}

blePlatform::EventToken Registrations::keep(winrtAbi::RegistrationToken systemToken, std::function<void()> disconnect) {
    std::lock_guard<std::mutex> lock(mutex);
    // Tokens count up from 1 and are not reused after a removal, so an old token cannot name a
    // newer handler.
    blePlatform::EventToken token = nextToken++;
    entries.emplace(token, Entry{systemToken, std::move(disconnect)});
    return token;
}

void Registrations::remove(blePlatform::EventToken token) {
    Entry entry;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = entries.find(token);
        if (found == entries.end()) return;
        // The entry is moved out under the lock and dropped after it, so neither the system call
        // nor the disconnect runs with the mutex held. An unknown or already removed token does
        // nothing.
        entry = std::move(found->second);
        entries.erase(found);
    }
    drop(entry);
}

void Registrations::removeAll() {
    std::map<blePlatform::EventToken, Entry> all;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Swapping empties the map in one step; a handler kept from another thread after this
        // point stays registered.
        all.swap(entries);
    }
    for (auto& [token, entry] : all) drop(entry);
}

void Registrations::drop(Entry& entry) {
    // A system that cannot remove the handler still never reaches us again.
    remover(entry.systemToken);
    entry.disconnect();
}

}  // namespace winrtCom
