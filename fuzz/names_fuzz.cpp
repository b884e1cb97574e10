// The helpers that turn outside names into paths: an uploaded file's
// relative path, a name for files and folders, and a recording's markers
// file. Each keeps its promise about what can come out.
#include <cstdint>
#include <string>

#include "engine/markers.h"
#include "platform/long_path.h"
#include "fuzz_support.h"
#include "server/upload_routes.h"

namespace {

void check_rel_path(const std::string& rel) {
    const std::string out = sanitize_rel_path(rel);
    if (out.empty()) return;
    ZQW_FUZZ_CHECK(out.front() != '/' && out.back() != '/');
    for (char c : out) ZQW_FUZZ_CHECK(static_cast<unsigned char>(c) >= 32 && c != ':' && c != '\\');
    size_t start = 0;
    for (;;) {
        const size_t slash = out.find('/', start);
        const std::string part = out.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        ZQW_FUZZ_CHECK(!part.empty() && part != "." && part != "..");
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
}

void check_name(const std::string& name) {
    const std::string out = sanitize_name(name);
    ZQW_FUZZ_CHECK(!out.empty());
    for (char c : out)
        ZQW_FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_');
    ZQW_FUZZ_CHECK(out.front() != '_' && out.back() != '_');
}

void check_markers_path(const std::string& path) {
    const std::string out = markers_path_for(path);
    const std::string suffix = "_markers.csv";
    ZQW_FUZZ_CHECK(out.size() >= suffix.size() && out.compare(out.size() - suffix.size(), suffix.size(), suffix) == 0);
    // The markers file stays in the recording's folder.
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    ZQW_FUZZ_CHECK(out.compare(0, folder.size(), folder) == 0);
    ZQW_FUZZ_CHECK(out.find('/', folder.size()) == std::string::npos);
}

// The part of a name that goes into file names: a prefix of the name, no
// longer than the limit and at most a character shorter, ending inside a
// UTF-8 character only where the text is no UTF-8 there.
void check_file_name_part(const std::string& name) {
    const std::string out = file_name_part(name);
    const size_t max = max_name_bytes_in_file_names;
    ZQW_FUZZ_CHECK(name.compare(0, out.size(), out) == 0);
    if (name.size() <= max) {
        ZQW_FUZZ_CHECK(out == name);
        return;
    }
    ZQW_FUZZ_CHECK(out.size() <= max && out.size() + 3 >= max);
    const auto continues = [&](size_t i) { return (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80; };
    if (out.size() < max) ZQW_FUZZ_CHECK(continues(out.size()) == false);
}

// The long-path form: absolute paths come out in it, with no "/", no empty,
// "." or ".." component, and back to a plain form holding no "?" prefix.
void check_long_path(const std::string& text) {
    const std::wstring path(text.begin(), text.end());
    const std::wstring out = long_path_form(path);
    if (out == path) return;
    ZQW_FUZZ_CHECK(out.rfind(L"\\\\?\\", 0) == 0);
    ZQW_FUZZ_CHECK(out.find(L'/') == std::wstring::npos);
    const std::wstring rest = out.substr(4);
    ZQW_FUZZ_CHECK(rest.find(L"\\\\") == std::wstring::npos);
    ZQW_FUZZ_CHECK(rest.find(L"\\.\\") == std::wstring::npos && rest.find(L"\\..\\") == std::wstring::npos);
    ZQW_FUZZ_CHECK(long_path_form(out) == out);
    ZQW_FUZZ_CHECK(without_long_path_prefix(out).rfind(L"\\\\?\\", 0) != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_rel_path(text);
    check_name(text);
    check_markers_path(text);
    check_file_name_part(text);
    check_long_path(text);
    return 0;
}
