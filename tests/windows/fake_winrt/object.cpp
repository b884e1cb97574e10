/*
 * Keeps each fake object's reference count and a registry of the live ones, and runs the event
 * handler lists. An object enters the registry when constructed and leaves it when its count
 * reaches zero, under the same lock. Walks over the registry first gather references under that
 * lock and then work without it, so that visited code may create or release objects. Handlers
 * follows the same pattern: it copies under its lock and calls out after releasing it.
 */
#include "object.h"

#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "report.h"

namespace fakewinrt {

namespace {

struct Registry {
    std::mutex mutex;
    std::set<Object*> live;
    unsigned nextId = 1;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: objects may outlive static destruction
    return *r;
}

// Shared by all handler lists, so a token from one event never matches an entry of another. Zero
// is never handed out.
std::atomic<INT64> nextToken{1};

}  // namespace

// The count starts at one, owned by the creator. className is kept as a pointer, so its text must
// outlive the object.
Object::Object(const char* className, std::string label) : label_(std::move(label)), className_(className) {
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        id_ = r.nextId++;
        r.live.insert(this);
    }
    countCreated(className_);
}

Object::~Object() { countDestroyed(className_); }

ULONG Object::addRef() {
    countAddRef(className_);
    return ULONG(++refs_);
}

ULONG Object::release() {
    countRelease(className_);
    // The object may be deleted inside drop, so nothing may touch it afterwards.
    return drop();
}

ULONG Object::drop() {
    Registry& r = registry();
    long left;
    {
        // Under the registry's lock, so that a walk over the registry never
        // takes a reference to an object whose count has reached zero.
        std::lock_guard<std::mutex> lock(r.mutex);
        left = --refs_;
        if (left == 0) r.live.erase(this);
    }
    if (left < 0) trace(std::string("RELEASED TOO OFTEN ") + className_ + " #" + std::to_string(id_));
    // Deleted outside the lock, since a destructor may release other objects, as
    // ReceivedArgsObject does, and their drop takes the same mutex.
    if (left == 0) delete this;
    // A count of -1 is returned as 0 rather than wrapping to 4294967295.
    return ULONG(left < 0 ? 0 : left);
}

// Raises the count only from a value above zero. A failed exchange reloads n, so the loop tests
// the fresh count before trying again.
bool Object::tryAddRef() {
    long n = refs_.load();
    while (n > 0)
        if (refs_.compare_exchange_weak(n, n + 1)) return true;
    return false;
}

HRESULT Object::queryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    void* found = find(iid);
    *out = found;
    if (!found) return E_NOINTERFACE;
    addRef();
    return S_OK;
}

// The caller frees the array with CoTaskMemFree. Room for at least one entry is allocated even
// when the list is empty.
HRESULT Object::getIids(ULONG* count, IID** list) {
    if (!count || !list) return E_POINTER;
    std::vector<GUID> all = iids();
    *count = ULONG(all.size());
    *list = static_cast<IID*>(CoTaskMemAlloc(sizeof(IID) * (all.empty() ? 1 : all.size())));
    if (!*list) return E_OUTOFMEMORY;
    for (size_t i = 0; i < all.size(); ++i) (*list)[i] = all[i];
    return S_OK;
}

HRESULT Object::getRuntimeClassName(HSTRING* name) {
    if (!name) return E_POINTER;
    std::wstring wide(className_, className_ + std::strlen(className_));
    *name = makeString(wide.c_str());
    return S_OK;
}

std::string liveObjectLines() {
    std::vector<Object*> objects;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (Object* o : r.live)
            if (o->tryAddRef()) objects.push_back(o);
    }
    std::string text = "objects " + std::to_string(objects.size()) + "\n";
    for (Object* o : objects) {
        // Less the walk's own reference.
        text += "live " + std::to_string(o->id()) + " " + o->className() + " refs=" + std::to_string(o->refCount() - 1) +
                " " + o->describe() + "\n";
    }
    // drop rather than release, so that writing the report does not alter the counts it reports.
    // If the program let go meanwhile, the object is deleted here.
    for (Object* o : objects) o->drop();
    return text;
}

void forEachLive(const char* className, const std::function<void(Object*)>& visit) {
    std::vector<Object*> objects;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (Object* o : r.live)
            if (std::strcmp(o->className(), className) == 0 && o->tryAddRef()) objects.push_back(o);
    }
    for (Object* o : objects) {
        visit(o);
        o->drop();
    }
}

Handlers::~Handlers() { clear(); }

// The pointer must really be an EventHandler, as the cast checks nothing. The list holds its own
// reference until remove or clear.
HRESULT Handlers::add(IUnknown* handler, Token* token) {
    if (!handler || !token) return E_POINTER;
    EventHandler* h = static_cast<EventHandler*>(handler);
    h->AddRef();
    std::lock_guard<std::mutex> lock(mutex_);
    token->value = nextToken++;
    entries_.push_back({token->value, h});
    return S_OK;
}

HRESULT Handlers::remove(Token token) {
    EventHandler* removed = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->token == token.value) {
                removed = it->handler;
                entries_.erase(it);
                break;
            }
    }
    if (!removed) return S_OK;  // as the platform: an unknown token is no error
    // Released outside the lock, because the last release can run the program's code, which may
    // use this list again.
    removed->Release();
    return S_OK;
}

size_t Handlers::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

// Works from a snapshot of tokens and looks each one up again before its call. With tokens 1, 2
// and 3, if handler 1 removes 2, then 3 is called next; a handler added meanwhile waits for the
// next event.
void Handlers::invoke(void* sender, void* args) {
    std::vector<INT64> tokens;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry& e : entries_) tokens.push_back(e.token);
    }
    for (INT64 t : tokens) {
        EventHandler* h = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const Entry& e : entries_)
                if (e.token == t) h = e.handler;
            // Keeps the handler alive through Invoke even if it removes itself.
            if (h) h->AddRef();
        }
        if (!h) continue;
        h->Invoke(sender, args);
        h->Release();
    }
}

void Handlers::clear() {
    std::vector<Entry> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old.swap(entries_);
    }
    for (const Entry& e : old) e.handler->Release();
}

// Empty text gives a null HSTRING, which is how Windows represents the empty string; a failed
// creation also returns null.
HSTRING makeString(const wchar_t* text) {
    HSTRING s = nullptr;
    WindowsCreateString(text, UINT32(wcslen(text)), &s);
    return s;
}

// Uses the stored length, so embedded null characters survive. The HSTRING stays with the caller.
std::wstring stringText(HSTRING text) {
    UINT32 n = 0;
    const wchar_t* raw = WindowsGetStringRawBuffer(text, &n);
    return raw ? std::wstring(raw, n) : std::wstring();
}

std::string uuidText(const GUID& g) {
    // The text takes 36 characters and a terminating null.
    char t[40];
    std::snprintf(t, sizeof t, "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", (unsigned long)g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return t;
}

bool sameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

}  // namespace fakewinrt
