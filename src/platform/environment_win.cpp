#include "platform/environment.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "platform/utf16_win.h"

const char* env_text(const char* name) {
    const std::wstring wide_name = utf16_from_utf8(name);
    const wchar_t* value = _wgetenv(wide_name.c_str());
    if (!value) return nullptr;
    // The converted values are kept for the life of the process, as
    // std::getenv's are; a variable read again whose value is unchanged
    // reuses its entry, so the store stays as small as the environment.
    static std::mutex store_mutex;
    static std::map<std::string, std::string> store;
    std::lock_guard<std::mutex> lock(store_mutex);
    std::string text = utf8_from_utf16(value);
    std::string key = std::string(name) + '=' + text;
    auto kept = store.try_emplace(std::move(key), std::move(text)).first;
    return kept->second.c_str();
}
