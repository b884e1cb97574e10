/*
 * Carries an asynchronous operation from its start to its single completion. startOperation
 * consults the current faults, then refuses the call or creates the operation and runs, schedules
 * or withholds its work, which ends in a completeWith method. That method stores the result and
 * calls finish, which makes the one change away from Started and invokes the handler. The mutex
 * guards this shared state and is released before a handler is invoked, because a handler that
 * calls GetResults takes it again.
 */
#include "async.h"

#include <cstdio>

#include "faults.h"
#include "pool.h"
#include "report.h"

namespace fakewinrt {

namespace {

const char* statusName(INT32 s) {
    switch (s) {
    case asyncStarted: return "Started";
    case asyncCompleted: return "Completed";
    case asyncCanceled: return "Canceled";
    case asyncError: return "Error";
    }
    return "?";
}

}  // namespace

// Only the pointer to the method name is kept, so the text must outlive the operation, as a string
// literal does.
AsyncOp::AsyncOp(const GUID& operationIid, const char* method)
    : Object("AsyncOperation", method), operationIid_(operationIid), method_(method) {}

// A handler is still held here only if the operation never finished, as under the "hang" fault.
AsyncOp::~AsyncOp() {
    if (handler_) handler_->Release();
    if (resultObject_) resultObject_->release();
}

void* AsyncOp::find(REFIID iid) {
    // Both bases contain an IUnknown, so the answer for it must always come from the same one; COM
    // compares these pointers to decide whether two interfaces belong to one object.
    if (sameGuid(iid, iidUnknown) || sameGuid(iid, iidInspectable) || sameGuid(iid, iidAgileObject) ||
        sameGuid(iid, operationIid_))
        return static_cast<AsyncOperation*>(this);
    if (sameGuid(iid, iidAsyncInfo)) return static_cast<AsyncInfo*>(this);
    return nullptr;
}

std::string AsyncOp::describe() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::string(method_) + " " + statusName(status_) + (closed_ ? " closed" : "");
}

HRESULT AsyncOp::put_Completed(CompletedHandler* handler) {
    if (!handler) return E_POINTER;
    std::unique_lock<std::mutex> lock(mutex_);
    // A separate flag is needed because finish clears handler_, which would make a second
    // assignment look like the first.
    if (handlerSet_) return illegalDelegateAssignment;
    handlerSet_ = true;
    handler->AddRef();
    // Tested under the lock that finish takes to change the status, so a handler is either stored
    // in time for finish or called below, never lost or called twice.
    if (status_ == asyncStarted) {
        handler_ = handler;
        return S_OK;
    }
    // Already complete: the handler runs now, on the caller's thread, before
    // put_Completed returns.
    INT32 status = status_;
    lock.unlock();
    trace(std::string("completed handler of ") + method_ + " called at once (" + statusName(status) + ")");
    count("completed handler called at once");
    handler->Invoke(static_cast<AsyncOperation*>(this), status);
    handler->Release();
    return S_OK;
}

HRESULT AsyncOp::get_Completed(CompletedHandler** handler) {
    if (!handler) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    *handler = handler_;
    if (handler_) handler_->AddRef();
    return S_OK;
}

HRESULT AsyncOp::GetResults(void* result) {
    if (!result) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return illegalMethodCall;
    if (status_ == asyncError) return error_;
    if (status_ == asyncCanceled) return operationCanceled;
    if (status_ != asyncCompleted) return illegalMethodCall;
    // The flag, not the pointer, selects the kind of result, since a null object is a valid one.
    if (objectResult_) {
        if (resultObject_) resultObject_->addRef();
        *static_cast<void**>(result) = resultIface_;
    } else {
        *static_cast<INT32*>(result) = resultValue_;
    }
    return S_OK;
}

HRESULT AsyncOp::get_Id(UINT32* id) {
    if (!id) return E_POINTER;
    *id = this->id();
    return S_OK;
}

HRESULT AsyncOp::get_Status(INT32* status) {
    if (!status) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    *status = status_;
    return S_OK;
}

HRESULT AsyncOp::get_ErrorCode(HRESULT* code) {
    if (!code) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    *code = status_ == asyncError ? error_ : status_ == asyncCanceled ? operationCanceled : S_OK;
    return S_OK;
}

HRESULT AsyncOp::Cancel() {
    count(std::string("cancel ") + method_);
    trace(std::string("Cancel ") + method_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_ != asyncStarted) return S_OK;
    }
    // As the platform does: the operation ends Canceled and its handler
    // hears so on a thread of the fake.
    addRef();
    // The reference taken above keeps the operation alive until this runs. If the work completes
    // first, finish ignores the cancellation.
    runLater(std::chrono::milliseconds(0), [this] {
        finish(asyncCanceled);
        release();
    });
    return S_OK;
}

HRESULT AsyncOp::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ == asyncStarted) return illegalStateChange;
    closed_ = true;
    reportChanged();
    return S_OK;
}

void AsyncOp::finish(INT32 status) {
    CompletedHandler* handler = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The first completion wins: when work ends after a cancellation, it stops here and the
        // handler is not called again.
        if (status_ != asyncStarted) return;
        status_ = status;
        handler = handler_;
        handler_ = nullptr;  // the platform lets go of the handler once it has run
    }
    reportChanged();
    trace(std::string(method_) + " -> " + statusName(status) + (handler ? "" : " (no handler yet)"));
    if (handler) {
        handler->Invoke(static_cast<AsyncOperation*>(this), status);
        handler->Release();
    }
}

void AsyncOp::completeWithObject(Object* object, void* iface) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_ != asyncStarted) {
            // The operation took over this reference, so a late result has to be released here or
            // it would leak.
            if (object) object->release();
            return;
        }
        objectResult_ = true;
        resultObject_ = object;
        resultIface_ = iface;
    }
    // A cancellation can still slip in after the block above. It then wins, and the destructor
    // releases the stored object.
    finish(asyncCompleted);
}

void AsyncOp::completeWithValue(INT32 value) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_ != asyncStarted) return;
        resultValue_ = value;
    }
    finish(asyncCompleted);
}

void AsyncOp::completeWithError(HRESULT code) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_ != asyncStarted) return;
        error_ = code;
    }
    finish(asyncError);
}

HRESULT startOperation(void** out, const GUID& operationIid, const char* faultName, const char* method,
                       std::function<void(AsyncOp*)> work) {
    if (!out) return E_POINTER;
    *out = nullptr;
    count(std::string("call ") + method);
    Faults faults = currentFaults();
    // Refusal is tested before the other faults and leaves the caller's pointer null, with no
    // operation created.
    auto refused = faults.refuse.find(faultName);
    if (refused != faults.refuse.end()) {
        char hr[16];
        std::snprintf(hr, sizeof hr, "%08lX", (unsigned long)refused->second);
        trace(std::string(method) + " refused with " + hr);
        return refused->second;
    }
    AsyncOp* op = new AsyncOp(operationIid, method);
    std::function<void(AsyncOp*)> completion = std::move(work);
    auto failed = faults.fail.find(faultName);
    if (failed != faults.fail.end()) {
        HRESULT code = failed->second;
        // Replaces only the work, so the error still arrives after the latency, at once or never,
        // as the other switches say.
        completion = [code](AsyncOp* o) { o->completeWithError(code); };
    }
    // Takes precedence over "early" and leaves the status at Started until the caller cancels.
    if (faults.hang.count(faultName)) {
        trace(std::string(method) + " started, never completes");
    } else if (faults.early) {
        // Completes before the caller has the operation, so its put_Completed takes the path that
        // invokes the handler at once.
        completion(op);
    } else {
        // The scheduled work holds its own reference, since the caller may release the operation
        // before the latency has passed.
        op->addRef();
        runLater(std::chrono::milliseconds(faults.latencyMs), [op, completion] {
            completion(op);
            op->release();
        });
    }
    *out = static_cast<AsyncOperation*>(op);
    return S_OK;
}

}  // namespace fakewinrt
