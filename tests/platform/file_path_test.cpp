// File names are UTF-8 text inside the program: a name written through the
// platform layer is listed, read and removed under the same text.
#include "platform/file_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Goes through path_text rather than the path's own string(), so the names come back as UTF-8
// whatever the platform uses for its paths.
std::vector<std::string> listed_names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file_path(folder)))
        names.push_back(path_text(entry.path().filename()));
    return names;
}

TEST(FilePath, NamesRoundTripThroughTheFileSystem) {
    // Names beyond ASCII are spelled as byte escapes, so they do not depend on the encoding in
    // which the compiler reads the source.
    const struct {
        const char* name;
        const char* why;
    } cases[] = {
        {"Sample 1.txt", "plain ASCII with a blank"},
        {"Aufnahme \xC3\xA9 \xC3\xBC.txt", "Latin letters beyond ASCII (two-byte UTF-8)"},
        {"\xE5\xBF\x83\xE6\x8B\x8D.csv", "letters outside every Western code page (three-byte UTF-8)"},
        {"\xF0\x9F\xAB\x80 rec.txt", "a character beyond the 16-bit range (four-byte UTF-8)"},
    };
    for (const auto& c : cases) {
        // A new folder for each name, so the listing must hold this one entry and nothing else.
        zqw_test::TempDir dir;
        const std::string path = dir.file(c.name);
        // Binary mode on writing and on reading keeps \r\n as two bytes on every platform.
        std::FILE* f = open_file(path, "wb");
        ASSERT_NE(f, nullptr) << c.why;
        std::fputs("1\r\n2\r\n", f);
        std::fclose(f);

        EXPECT_EQ(listed_names(dir.path()), std::vector<std::string>{c.name}) << c.why;
        std::ifstream in(file_path(path), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1\r\n2\r\n") << c.why;
        // The whole path must survive, separators included, not just the file name.
        EXPECT_EQ(path_text(file_path(path)), path) << c.why;
        EXPECT_TRUE(fs::remove(file_path(path))) << c.why;
    }
}

TEST(FilePath, OpenFileFailsCleanlyWhereNoFileCanBe) {
    zqw_test::TempDir dir;
    // The missing folder is not created on the way, even though "wb" would create a file.
    EXPECT_EQ(open_file(dir.file("missing folder/x.txt"), "wb"), nullptr);
    EXPECT_EQ(open_file(dir.file("absent.txt"), "rb"), nullptr);
}

}  // namespace
