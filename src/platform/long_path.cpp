/*
 * Rewrites Windows paths between the plain and the long-path form as text alone, without asking
 * the disk. windows_path decides by length whether long_path_form is needed; that function sorts a
 * path into already prefixed, drive, UNC share or other, and leaves the last kind as it is. The
 * system takes the text behind the prefix literally, so normalised_components resolves separators
 * and dots first. without_long_path_prefix takes off the prefix but does not undo that clean-up.
 */
#include "platform/long_path.h"

#include <vector>

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool is_drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

bool starts_with(const std::wstring& s, const wchar_t* head) { return s.rfind(head, 0) == 0; }

// The components of `rest` with "." and empty ones dropped and ".." applied
// (never above the root), joined by "\".
std::wstring normalised_components(const std::wstring& rest) {
    std::vector<std::wstring> parts;
    std::wstring part;
    const auto flush = [&] {
        if (part == L"..") {
            // A ".." with nothing left to remove is dropped, so "a\..\..\b" gives "b".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != L".") {
            parts.push_back(part);
        }
        part.clear();
    };
    for (wchar_t c : rest) {
        if (is_separator(c))
            flush();
        else
            part += c;
    }
    // The last component has no separator after it; without this call "a\b" would lose its "b".
    flush();
    std::wstring out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += L'\\';
        out += parts[i];
    }
    return out;
}

}  // namespace

// The test for system forms has to come first: "\\?\C:\a" would otherwise pass as a UNC path with
// server "?" and share "C:".
std::wstring long_path_form(const std::wstring& path) {
    // "\\?\", "\\.\" and "\??\" (with either separator) are system forms already.
    if (path.size() >= 4 && is_separator(path[0]) && is_separator(path[3]) &&
        ((is_separator(path[1]) && (path[2] == L'?' || path[2] == L'.')) || (path[1] == L'?' && path[2] == L'?')))
        return path;
    // A drive and a separator: C:\ or C:/.
    if (path.size() >= 3 && is_drive_letter(path[0]) && path[1] == L':' && is_separator(path[2]))
        return L"\\\\?\\" + path.substr(0, 2) + L"\\" + normalised_components(path.substr(3));
    // A UNC share: two separators, a server and a share, each non-empty.
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        // The search starts behind the two leading separators. For "\\s\h\a" server_end is 3 and
        // share_end is 5, which gives server "s", share "h" and the rest "a".
        const size_t server_end = path.find_first_of(L"\\/", 2);
        if (server_end == std::wstring::npos || server_end == 2) return path;
        const size_t share_end = path.find_first_of(L"\\/", server_end + 1);
        const std::wstring share = path.substr(server_end + 1, share_end == std::wstring::npos
                                                                    ? std::wstring::npos
                                                                    : share_end - server_end - 1);
        const std::wstring server = path.substr(2, server_end - 2);
        if (server == L"." || server == L".." || share.empty() || share == L"." || share == L"..") return path;
        std::wstring out = L"\\\\?\\UNC\\" + server + L"\\" + share;
        if (share_end != std::wstring::npos) {
            const std::wstring rest = normalised_components(path.substr(share_end + 1));
            if (!rest.empty()) out += L"\\" + rest;
        }
        return out;
    }
    return path;
}

std::wstring windows_path(const std::wstring& path) {
    return path.size() > longest_plain_windows_path ? long_path_form(path) : path;
}

std::wstring without_long_path_prefix(const std::wstring& path) {
    if (starts_with(path, L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
    // Other prefixed paths, such as volume names, have no drive form to go back to and keep their
    // prefix.
    if (path.size() >= 6 && starts_with(path, L"\\\\?\\") && is_drive_letter(path[4]) && path[5] == L':')
        return path.substr(4);
    return path;
}
