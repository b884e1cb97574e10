#pragma once
// Small helpers for calling the Windows Runtime from the Bluetooth layer: a
// reference-counted interface pointer, an HSTRING holder, activation,
// failures turned into PlatformError, the wait for an asynchronous
// operation, and the delegate objects through which the system calls us.
#include <windows.h>
#include <inspectable.h>
#include <roapi.h>
#include <winstring.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "ble/ble_platform.h"
#include "ble/winrt_abi_win.h"
#include "ble/winrt_call_guard.h"
#include "ble/winrt_iids.h"

namespace winrtCom {

GUID toGuid(const winrtIid::Guid& guid);
winrtIid::Guid fromGuid(const GUID& guid);
inline GUID iidOf(const winrtIid::PlainIid& iid) { return toGuid(iid.iid); }
inline GUID iidOf(const winrtIid::ParameterizedIid& iid) { return toGuid(iid.iid); }

// Logs "<what> failed (HRESULT 0x........)" and throws it as PlatformError.
[[noreturn]] void fail(const std::string& what, HRESULT result);
// Logs the text and throws it as PlatformError.
[[noreturn]] void failWith(const std::string& text);
inline void check(HRESULT result, const char* what) {
    if (FAILED(result)) fail(what, result);
}

// Owns one reference to an interface; releases it when it goes.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr& other) : pointer(other.pointer) {
        if (pointer) pointer->AddRef();
    }
    ComPtr(ComPtr&& other) noexcept : pointer(std::exchange(other.pointer, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(pointer, other.pointer);
        return *this;
    }
    ~ComPtr() { reset(); }

    // Takes over a reference the caller already holds.
    static ComPtr adopt(T* owned) {
        ComPtr result;
        result.pointer = owned;
        return result;
    }

    T* get() const { return pointer; }
    T* operator->() const { return pointer; }
    explicit operator bool() const { return pointer != nullptr; }
    // For an out parameter: releases what is held and gives the slot.
    T** put() {
        reset();
        return &pointer;
    }
    void reset() {
        if (pointer) std::exchange(pointer, nullptr)->Release();
    }

    // Another interface of the same object; empty when it has none.
    template <class U>
    ComPtr<U> query(const winrtIid::PlainIid& iid) const {
        ComPtr<U> result;
        if (pointer) pointer->QueryInterface(iidOf(iid), reinterpret_cast<void**>(result.put()));
        return result;
    }
    // The same, with a failure thrown as PlatformError.
    template <class U>
    ComPtr<U> as(const winrtIid::PlainIid& iid) const {
        ComPtr<U> result;
        if (!pointer) failWith(std::string("no object for ") + iid.name);
        HRESULT found = pointer->QueryInterface(iidOf(iid), reinterpret_cast<void**>(result.put()));
        if (FAILED(found)) fail(std::string("QueryInterface ") + iid.name, found);
        return result;
    }

private:
    T* pointer = nullptr;
};

// Owns one HSTRING (null stands for the empty string) and deletes it.
class HString {
public:
    HString() = default;
    explicit HString(const std::wstring& text);
    HString(const HString&) = delete;
    HString& operator=(const HString&) = delete;
    ~HString() { reset(); }
    HSTRING get() const { return handle; }
    HSTRING* put() {
        reset();
        return &handle;
    }
    void reset();
    std::string utf8() const;

private:
    HSTRING handle = nullptr;
};

// Closes an object through IClosable when it has one; failures are ignored.
void closeQuietly(IUnknown* object);

// The activation factory of a runtime class, asked for one interface.
template <class T>
ComPtr<T> activationFactory(const wchar_t* className, const winrtIid::PlainIid& iid) {
    HString name(className);
    ComPtr<T> factory;
    GUID wanted = iidOf(iid);
    HRESULT result = RoGetActivationFactory(name.get(), wanted, reinterpret_cast<void**>(factory.put()));
    if (FAILED(result)) fail(std::string("RoGetActivationFactory ") + iid.name, result);
    return factory;
}

// A new object of a runtime class with a default constructor, as one of its interfaces.
template <class T>
ComPtr<T> activateInstance(const wchar_t* className, const winrtIid::PlainIid& iid) {
    HString name(className);
    ComPtr<IInspectable> instance;
    HRESULT result = RoActivateInstance(name.get(), instance.put());
    if (FAILED(result)) fail("RoActivateInstance " + name.utf8(), result);
    return instance.as<T>(iid);
}

// How long one asynchronous operation may take: ZQW_BLE_WAIT_MS, else 15 s.
std::chrono::milliseconds operationTimeLimit();

// A delegate object of ours: answers IUnknown, IAgileObject (it may be
// called on any thread) and its own interface; deletes itself with its last
// reference.
template <class Interface>
class Delegate : public Interface {
public:
    explicit Delegate(const winrtIid::ParameterizedIid& iid) : ownIid(iidOf(iid)) {}
    Delegate(const Delegate&) = delete;
    Delegate& operator=(const Delegate&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID wanted, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualGUID(wanted, ownIid) || IsEqualGUID(wanted, iidOf(winrtIid::IUnknown)) ||
            IsEqualGUID(wanted, iidOf(winrtIid::IAgileObject))) {
            *object = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --references;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~Delegate() = default;

private:
    const GUID ownIid;
    std::atomic<ULONG> references{1};
};

// Where an operation's completion handler reports, shared with the waiter.
// The handler keeps it alive, so a completion after the waiter gave up
// finds it still there.
struct Completion {
    std::mutex mutex;  // guards the fields below
    std::condition_variable changed;
    bool done = false;
    INT32 status = winrtAbi::asyncStarted;
};

template <class T>
class CompletionHandler final : public Delegate<winrtAbi::IAsyncOperationCompletedHandler<T>> {
public:
    CompletionHandler(const winrtIid::ParameterizedIid& iid, std::shared_ptr<Completion> completion)
        : Delegate<winrtAbi::IAsyncOperationCompletedHandler<T>>(iid), completion(std::move(completion)) {}

    HRESULT STDMETHODCALLTYPE Invoke(winrtAbi::IAsyncOperation<T>*, INT32 status) override {
        std::lock_guard<std::mutex> lock(completion->mutex);
        completion->done = true;
        completion->status = status;
        completion->changed.notify_all();
        return S_OK;
    }

private:
    const std::shared_ptr<Completion> completion;
};

// Waits for the completion within the time limit. On time-out the operation
// is cancelled; time-out, cancellation and failure are thrown as
// PlatformError, after the operation was closed.
void awaitCompletion(IInspectable* operation, Completion& completion, const std::string& what,
                     std::chrono::milliseconds limit);
// IAsyncInfo::Close, failures ignored.
void closeOperation(IInspectable* operation);

// Waits for `operation`, at most `limit`, and takes its result: a reference the caller then
// owns (or null) for a runtime class, the value for an enum. The handler is
// set without any lock held, since an operation that is already complete
// calls it at once, possibly on this thread.
template <class T>
void await(const ComPtr<winrtAbi::IAsyncOperation<T>>& operation, const winrtIid::ParameterizedIid& handlerIid,
           const std::string& what, T* result, std::chrono::milliseconds limit = operationTimeLimit()) {
    if (!operation) failWith(what + ": no operation");
    auto completion = std::make_shared<Completion>();
    auto handler = ComPtr<CompletionHandler<T>>::adopt(new CompletionHandler<T>(handlerIid, completion));
    HRESULT set = operation->put_Completed(handler.get());
    if (FAILED(set)) {
        closeOperation(operation.get());
        fail(what + " put_Completed", set);
    }
    awaitCompletion(operation.get(), *completion, what, limit);
    HRESULT got = operation->GetResults(result);
    closeOperation(operation.get());
    if (FAILED(got)) fail(what + " GetResults", got);
}

// Our TypedEventHandler<Sender, Args>: runs `call` on the system's threads
// until disconnected. Failures inside the call are swallowed.
template <class Sender, class Args>
class EventDelegate final : public Delegate<winrtAbi::ITypedEventHandler<Sender, Args>> {
public:
    using Call = std::function<void(Args* args)>;
    EventDelegate(const winrtIid::ParameterizedIid& iid, Call call)
        : Delegate<winrtAbi::ITypedEventHandler<Sender, Args>>(iid), call(std::move(call)) {}

    HRESULT STDMETHODCALLTYPE Invoke(Sender*, Args* args) override {
        if (!guard.enter()) return S_OK;
        try {
            call(args);
        } catch (...) {
        }
        guard.leave();
        return S_OK;
    }
    void disconnect() { guard.close(); }

private:
    const Call call;
    CallGuard guard;
};

// The handlers registered on one object, under the layer's own tokens (never
// 0). Removing one removes it from the system's event and disconnects our
// delegate, so it is not called again whatever the system does.
class Registrations {
public:
    using Remover = std::function<HRESULT(winrtAbi::RegistrationToken)>;
    explicit Registrations(Remover remover) : remover(std::move(remover)) {}
    Registrations(const Registrations&) = delete;
    Registrations& operator=(const Registrations&) = delete;
    ~Registrations() { removeAll(); }

    template <class Sender, class Args>
    blePlatform::EventToken keep(winrtAbi::RegistrationToken systemToken, ComPtr<EventDelegate<Sender, Args>> delegate) {
        return keep(systemToken, std::function<void()>([delegate] { delegate->disconnect(); }));
    }
    void remove(blePlatform::EventToken token);
    void removeAll();

private:
    struct Entry {
        winrtAbi::RegistrationToken systemToken;
        std::function<void()> disconnect;  // holds our reference to the delegate
    };
    blePlatform::EventToken keep(winrtAbi::RegistrationToken systemToken, std::function<void()> disconnect);
    void drop(Entry& entry);

    const Remover remover;
    std::mutex mutex;  // guards the fields below
    std::map<blePlatform::EventToken, Entry> entries;
    blePlatform::EventToken nextToken = 1;
};

}  // namespace winrtCom
