#pragma once
// IAsyncOperation<T> (with IAsyncInfo) for every T the fake returns: one
// class, told its parameterized IID. The result is an object (its default
// interface, AddRef'd for each GetResults) or a 32-bit enum value.
#include <functional>
#include <mutex>

#include "object.h"

namespace fakewinrt {

class AsyncOp final : public Object, public AsyncOperation, public AsyncInfo {
public:
    AsyncOp(const GUID& operationIid, const char* method);

    FAKE_INSPECTABLE
    void* find(REFIID iid) override;
    std::string describe() override;

    // AsyncOperation
    HRESULT STDMETHODCALLTYPE put_Completed(CompletedHandler* handler) override;
    HRESULT STDMETHODCALLTYPE get_Completed(CompletedHandler** handler) override;
    HRESULT STDMETHODCALLTYPE GetResults(void* result) override;
    // AsyncInfo
    HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) override;
    HRESULT STDMETHODCALLTYPE get_Status(INT32* status) override;
    HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* code) override;
    HRESULT STDMETHODCALLTYPE Cancel() override;
    HRESULT STDMETHODCALLTYPE Close() override;

    // Completion, once; later calls are ignored (a cancelled operation stays
    // cancelled). `object` is a reference the operation takes over (may be
    // null); `iface` is its default interface.
    void completeWithObject(Object* object, void* iface);
    void completeWithValue(INT32 value);
    void completeWithError(HRESULT code);

private:
    ~AsyncOp() override;
    std::vector<GUID> iids() override { return {operationIid_, iidAsyncInfo}; }
    void finish(INT32 status);

    const GUID operationIid_;
    const char* method_;
    std::mutex mutex_;
    INT32 status_ = asyncStarted;
    HRESULT error_ = S_OK;
    bool closed_ = false;
    bool handlerSet_ = false;
    CompletedHandler* handler_ = nullptr;
    Object* resultObject_ = nullptr;
    void* resultIface_ = nullptr;
    INT32 resultValue_ = 0;
    bool objectResult_ = false;
};

// Starts an operation of the named fault class ("device", "cccd", ...;
// faults.h) and hands it out in `out`. `work` completes it; it runs after
// the operation's latency on the fake's threads, at once (switch "early"),
// or never ("hang"); "fail" completes it with an error instead and
// "refuse" makes the method itself fail.
HRESULT startOperation(void** out, const GUID& operationIid, const char* faultName, const char* method,
                       std::function<void(AsyncOp*)> work);

}  // namespace fakewinrt
