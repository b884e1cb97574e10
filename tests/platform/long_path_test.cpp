// The long-path form of Windows paths, as text: which paths take it, how
// they are normalised for it, and the way back.
#include "platform/long_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Keeps one char of each wide character, which is enough because the paths in these tests are
// ASCII. Narrow strings also print readably when a comparison fails.
std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// The table has two halves. Paths that name a drive root or a UNC share are normalised and
// prefixed; from "already in the long form" on, the input must come back exactly as it went in,
// forward slashes included.
TEST(LongPathForm, AbsolutePathsTakeIt) {
    const struct {
        std::wstring path, want;
        const char* why;
    } cases[] = {
        {L"C:\\Users\\a\\x.txt", L"\\\\?\\C:\\Users\\a\\x.txt", "a drive path"},
        {L"C:/Users/a/Documents/ZQW-Live/exports/S01_export/S01_ECG.txt",
         L"\\\\?\\C:\\Users\\a\\Documents\\ZQW-Live\\exports\\S01_export\\S01_ECG.txt",
         "forward slashes, as the program joins folders, become backslashes"},
        {L"d:\\data\\\\rec//x.csv", L"\\\\?\\d:\\data\\rec\\x.csv", "doubled separators collapse"},
        {L"C:\\a\\.\\b\\..\\c\\", L"\\\\?\\C:\\a\\c", "\".\" and \"..\" applied, no trailing separator"},
        {L"C:\\..\\..\\a", L"\\\\?\\C:\\a", "\"..\" stops at the root"},
        {L"C:\\", L"\\\\?\\C:\\", "the root of a drive"},
        {L"\\\\server\\share\\dir\\f.txt", L"\\\\?\\UNC\\server\\share\\dir\\f.txt", "a UNC path"},
        {L"//server/share/dir/../f.txt", L"\\\\?\\UNC\\server\\share\\f.txt", "a UNC path with slashes"},
        {L"\\\\server\\share", L"\\\\?\\UNC\\server\\share", "a UNC share alone"},
        {L"\\\\?\\C:\\already", L"\\\\?\\C:\\already", "already in the long form"},
        {L"\\\\?\\UNC\\s\\h\\x", L"\\\\?\\UNC\\s\\h\\x", "already a long UNC path"},
        {L"\\\\.\\COM1", L"\\\\.\\COM1", "a device path"},
        {L"//./COM1", L"//./COM1", "a device path with slashes"},
        {L"//?/C:/x", L"//?/C:/x", "a long path with slashes: the system's own form"},
        {L"\\\\server\\..\\x", L"\\\\server\\..\\x", "a share named \"..\""},
        {L"//../share/x", L"//../share/x", "a server named \"..\""},
        {L"relative\\x.txt", L"relative\\x.txt", "relative: the system resolves it"},
        {L"C:x.txt", L"C:x.txt", "relative to a drive's current folder"},
        {L"\\x.txt", L"\\x.txt", "relative to the current drive"},
        {L"\\\\server", L"\\\\server", "a server without a share"},
        {L"\\\\server\\", L"\\\\server\\", "an empty share"},
        {L"", L"", "empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(narrow(long_path_form(c.path)), narrow(c.want)) << c.why;
}

TEST(LongPathForm, OnlyPathsTooLongForThePlainFormTakeIt) {
    const std::wstring head = L"C:/Users/a/";
    // Filled up to exactly longest_plain_windows_path characters: the head has 11, the x's make up
    // the rest.
    const std::wstring at_limit = head + std::wstring(longest_plain_windows_path - head.size(), L'x');
    // At the limit nothing changes, not even the forward slashes. One character more, below,
    // brings both the prefix and the backslashes.
    EXPECT_EQ(narrow(windows_path(at_limit)), narrow(at_limit));
    EXPECT_EQ(narrow(windows_path(at_limit + L"y")),
              narrow(L"\\\\?\\C:\\Users\\a\\" + at_limit.substr(head.size()) + L"y"));
    // Length alone is not enough: a relative path has no absolute form to prefix, so it stays as
    // it is even at 400 characters.
    const std::wstring relative(400, L'r');
    EXPECT_EQ(narrow(windows_path(relative)), narrow(relative));
}

// The prefix comes off where a plain form exists: a drive path loses it whole, a UNC path gets its
// two leading backslashes back. The volume path has no such form and is left alone, as are paths
// without the prefix.
TEST(LongPathForm, BackToThePlainForm) {
    const struct {
        std::wstring path, want;
    } cases[] = {
        {L"\\\\?\\C:\\a\\b.txt", L"C:\\a\\b.txt"},
        {L"\\\\?\\UNC\\server\\share\\b.txt", L"\\\\server\\share\\b.txt"},
        {L"C:\\plain", L"C:\\plain"},
        {L"\\\\.\\COM1", L"\\\\.\\COM1"},
        {L"\\\\?\\Volume{1234}\\x", L"\\\\?\\Volume{1234}\\x"},
    };
    for (const auto& c : cases) EXPECT_EQ(narrow(without_long_path_prefix(c.path)), narrow(c.want));
    // A long path round-trips to its normalised plain form.
    const std::wstring deep = L"C:\\" + std::wstring(300, L'd') + L"\\f.txt";
    // 309 characters, already with backslashes and nothing to collapse, so the way back must give
    // the very same text.
    EXPECT_EQ(narrow(without_long_path_prefix(windows_path(deep))), narrow(deep));
}

}  // namespace
