#pragma once
// The bookkeeping every fake object shares: its reference count, counted per
// class (references handed out, references released, objects alive), a
// registry of the live objects for the report, and handler lists for
// events. The counts and the live objects are written to a report file that
// the tests read (report.h).
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "abi.h"

namespace fakewinrt {

class Object {
public:
    Object(const char* className, std::string label);
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    ULONG addRef();
    ULONG release();
    // The fake's own references, not counted as handed out: a reference
    // taken only while the object is alive (for walks over the registry),
    // and its release.
    bool tryAddRef();
    ULONG drop();
    long refCount() const { return refs_.load(); }

    const char* className() const { return className_; }
    unsigned id() const { return id_; }
    // A word or two about the object's state for the report.
    virtual std::string describe() { return label_; }
    // The pointer of one interface of the object, or null.
    virtual void* find(REFIID iid) = 0;

    HRESULT queryInterface(REFIID iid, void** out);
    HRESULT getIids(ULONG* count, IID** iids);
    HRESULT getRuntimeClassName(HSTRING* name);

protected:
    virtual ~Object();
    // The interfaces GetIids lists.
    virtual std::vector<GUID> iids() { return {}; }
    const std::string label_;

private:
    const char* className_;
    unsigned id_;
    std::atomic<long> refs_{1};
};

// One "live ..." line per live object, for the report.
std::string liveObjectLines();

// Calls `visit` with a reference to each live object of the class (the
// reference is released afterwards).
void forEachLive(const char* className, const std::function<void(Object*)>& visit);

// A handler list of one event of one object. Handlers are called outside
// the list's lock; a handler removed before a call starts is not called.
class Handlers {
public:
    ~Handlers();
    HRESULT add(IUnknown* handler, Token* token);
    HRESULT remove(Token token);
    size_t size();
    void invoke(void* sender, void* args);
    void clear();

private:
    struct Entry {
        INT64 token;
        EventHandler* handler;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// An HSTRING copy of UTF-16 text (the caller owns it).
HSTRING makeString(const wchar_t* text);
std::wstring stringText(HSTRING text);

// UUID text in upper case, "XXXXXXXX-XXXX-...".
std::string uuidText(const GUID& g);
bool sameGuid(const GUID& a, const GUID& b);

}  // namespace fakewinrt

// The IUnknown and IInspectable methods of a fake class, forwarded to Object.
#define FAKE_UNKNOWN                                                                                            \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { return queryInterface(iid, out); } \
    ULONG STDMETHODCALLTYPE AddRef() override { return addRef(); }                                              \
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
#define FAKE_INSPECTABLE                                                                                     \
    FAKE_UNKNOWN                                                                                             \
    HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) override { return getIids(count, iids); }    \
    HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override { return getRuntimeClassName(name); } \
    HRESULT STDMETHODCALLTYPE GetTrustLevel(INT32* level) override {                                         \
        if (!level) return E_POINTER;                                                                        \
        *level = 0;                                                                                          \
        return S_OK;                                                                                         \
    }
