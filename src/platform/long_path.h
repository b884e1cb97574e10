#pragma once
// Windows' long-path form ("\\?\C:\...", "\\?\UNC\server\share\...") for
// paths that the plain form cannot reach: the plain Win32 file functions stop
// at MAX_PATH (260 characters, 248 for a folder) unless the system has long
// paths switched on. Pure text functions on UTF-16 (wchar_t) text, so that
// they are tested on every system; file_path_win.cpp applies them.
#include <cstddef>
#include <string>

// The longest path the plain form takes for every operation: MAX_PATH less
// the 12 characters a folder must leave for a file name in it.
constexpr size_t longest_plain_windows_path = 247;

// `path` in the long-path form when it is absolute (a drive and a separator,
// or a UNC share): separators as "\", empty and "." components dropped and
// ".." applied, as the system does for plain paths but not for this form.
// Paths already in a "\\?\" or "\\.\" form, relative paths, "C:name" and
// "\name" are returned unchanged.
std::wstring long_path_form(const std::wstring& path);

// What the Windows file layer hands the system: long_path_form(path) when
// `path` is longer than longest_plain_windows_path, else `path` unchanged.
// Shorter paths keep the plain form because the C runtime's stat (under
// std::filesystem's status and exists) refuses every path holding a "?".
std::wstring windows_path(const std::wstring& path);

// The plain form of a path the system gives back ("\\?\C:\a" as "C:\a",
// "\\?\UNC\s\h\a" as "\\s\h\a"); other paths unchanged.
std::wstring without_long_path_prefix(const std::wstring& path);
