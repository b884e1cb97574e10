// Files written through a temporary beside them, and the clean-up of the
// temporaries that an interrupted write leaves in the recordings folder.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>

#include "engine/saving.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using zqw_test::read_text;
using zqw_test::TempDir;
using zqw_test::write_text;

// Bare names of the direct entries, folders included. A set makes the comparisons independent of
// the order in which the directory is read.
std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
    return out;
}

// Moves the modification time back, so a test gets an old file without sleeping. It works on
// folders too, and has to come after the last write, which would set the time anew.
void age_file(const std::string& path, std::chrono::seconds by) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

TEST(WriteFileViaTemporary, KeepsBytesAsTheyAre) {
    TempDir dir;
    // The explicit length 7 keeps the zero byte and the 0xFF behind it; a plain literal would end
    // at the zero, after five bytes.
    const std::string bytes("1\n2\r\n\0\xff", 7);
    ASSERT_TRUE(write_binary_through_temporary(dir.file("a.csv"), bytes));
    EXPECT_EQ(read_text(dir.file("a.csv")), bytes);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a.csv"});
}

TEST(WriteFileViaTemporary, FailureLeavesNothingAndTellsWhy) {
    TempDir dir;
    write_text(dir.file("file"), "x");
    struct Case {
        const char* why;
        std::string path;
        int error;
    };
    const Case cases[] = {
        {"missing folder", dir.file("missing/a.csv"), ENOENT},
        {"a file as the folder", dir.file("file/a.csv"), ENOTDIR},
        {"a name over the system's limit", dir.file(std::string(300, 'n') + ".csv"), ENAMETOOLONG},
        {"a folder in the way of the rename", dir.path(), EISDIR},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that a code left by the case before cannot pass for this
        // one's.
        errno = 0;
        EXPECT_FALSE(write_binary_through_temporary(c.path, "1\n")) << c.why;
        EXPECT_EQ(errno, c.error) << c.why;
    }
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"file"});

    // A full disk, as a file-size limit in a child process.
    pid_t pid = fork();
    if (pid == 0) {
        // Crossing the file-size limit raises SIGXFSZ, which by default ends the process. Ignored,
        // it lets the write fail with EFBIG, here after 4096 of the 100000 bytes.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        errno = 0;
        const bool ok = write_binary_through_temporary(dir.file("big.csv"), std::string(100000, '7'));
        // _exit skips the destructors, so the child does not remove the folder that the parent's
        // TempDir still owns. The && runs left to right: errno is read before the directory
        // listing can change it.
        _exit(!ok && errno == EFBIG && names_in(dir.path()) == std::set<std::string>{"file"} ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a cut-off write left a file or hid its cause";
}

// Each name is tried with an age on one side of the limit: 60 seconds counts as old, just written
// does not. The first three cases go; the other six and the folder stay.
TEST(RemoveStaleTemporaries, RemovesOnlyOldTemporaries) {
    TempDir dir;
    struct Case {
        std::string name;
        bool old;
        bool removed;
    };
    const Case cases[] = {
        {"S01_on5_off11_M40_20260101-101010.csv.part0", true, true},
        {"imported_x_20260101-101010.csv.part12", true, true},
        {"a_markers.csv.part3", true, true},
        {"fresh.csv.part1", false, false},  // may be a write of another instance under way
        {"rec.csv", true, false},
        {"rec.part", true, false},          // no digits
        {"rec.part1x", true, false},
        {".part1", true, false},             // nothing before the mark
        {"rec.partial.csv", true, false},
    };
    for (const Case& c : cases) {
        write_text(dir.file(c.name), "1\n");
        if (c.old) age_file(dir.file(c.name), std::chrono::seconds(60));
    }
    fs::create_directory(dir.file("folder.part2"));
    // Aged like the files, so that being a folder is the one thing that keeps it.
    age_file(dir.file("folder.part2"), std::chrono::seconds(60));

    std::set<std::string> kept = {"folder.part2"};
    size_t removed = 0;
    for (const Case& c : cases) {
        if (c.removed) ++removed;
        else kept.insert(c.name);
    }
    EXPECT_EQ(remove_stale_temporaries(dir.path()), removed);
    EXPECT_EQ(names_in(dir.path()), kept);
    // A folder that does not exist counts as nothing removed, not as an exception.
    EXPECT_EQ(remove_stale_temporaries(dir.file("missing")), 0u);
}

}  // namespace
