// Saving the current recording with its markers, write failures, and the
// listing of recording files.
#include "engine/saving.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include "engine/engine.h"
#include "engine/recording_readers.h"
#include "full_disk.h"
#include "test_support.h"

using zqw_test::in_child;
using zqw_test::limit_file_size;
using zqw_test::make_disk_full;
using zqw_test::read_text;
using zqw_test::TempDir;
using zqw_test::write_text;

namespace fs = std::filesystem;

namespace {

const std::string kWriteFailed = "{\"ok\":false,\"error\":\"write failed\"}";
const std::string kNothing = "{\"ok\":false,\"error\":\"Nothing recorded to save yet.\"}";

// An Engine in a live session over `samples`, with its data folder in `dir`.
void start_live(Engine& e, const TempDir& dir, const std::vector<double>& samples) {
    // Fills the session fields directly instead of calling the engine's own start_live, so no
    // device link takes part; each test then overrides what it needs.
    e.data_dir = dir.path();
    // save() does not create this folder, so it has to exist beforehand.
    fs::create_directories(e.recordings_dir());
    e.mode = "live";
    e.live_samples = samples;
    e.name_id = "S01";
    e.indur = 5;
    e.outdur = 11;
    e.sex = "F";
    e.age = 40;
}

// The file name of a success reply {"ok":true,"file":"...","count":N}, else "".
std::string saved_file(const std::string& reply) {
    const std::string head = "{\"ok\":true,\"file\":\"";
    size_t end = reply.find("\",\"count\":");
    // rfind at position 0 is a starts-with test. back() is reached only after the head has
    // matched, so it is not called on an empty reply.
    if (reply.rfind(head, 0) != 0 || end == std::string::npos || reply.back() != '}') return "";
    return reply.substr(head.size(), end - head.size());
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Save, TooLittleDataWritesNothing) {
    TempDir dir;
    Engine e;
    // One sample short of the 130 that the next test saves successfully, which is one second at
    // 130 Hz.
    start_live(e, dir, std::vector<double>(129, 1.0));
    e.saved_as = "earlier.csv";
    EXPECT_EQ(e.save(), kNothing);
    e.mode = "idle";
    e.live_samples.assign(1000, 1.0);
    EXPECT_EQ(e.save(), kNothing) << "an idle engine has no recording";
    EXPECT_EQ(e.saved_as, "earlier.csv");
    EXPECT_TRUE(names_in(e.recordings_dir()).empty());
}

TEST(Save, RecordingFileNameAndContent) {
    TempDir dir;
    Engine e;
    std::vector<double> samples(130, 7.0);
    // The first six samples cover the rounding: halves go away from zero (2.5 to 3, -2.5 to -3,
    // -0.5 to -1), 0.49 goes to 0, 1e12 is held at the largest 32-bit integer and NaN becomes 0.
    samples[0] = 2.5;
    samples[1] = -2.5;
    samples[2] = 0.49;
    samples[3] = -0.5;
    samples[4] = 1e12;
    samples[5] = std::nan("");
    start_live(e, dir, samples);
    // The stamp inside the name cannot be predicted, so it is bracketed by one taken before and
    // one after the save; they compare as text.
    std::string before = stamp_compact();
    std::string reply = e.save();
    std::string after = stamp_compact();
    std::string file = saved_file(reply);
    ASSERT_FALSE(file.empty()) << reply;
    EXPECT_NE(reply.find(",\"count\":130}"), std::string::npos) << reply;
    const std::string prefix = "S01_on5_off11_F40_";
    // An exact length rules out extra text between prefix, stamp and the four characters of .csv,
    // and keeps the substr calls below in range.
    ASSERT_EQ(file.size(), prefix.size() + before.size() + 4) << file;
    EXPECT_EQ(file.substr(0, prefix.size()), prefix);
    std::string stamp = file.substr(prefix.size(), before.size());
    EXPECT_TRUE(before <= stamp && stamp <= after) << file;
    EXPECT_EQ(file.substr(file.size() - 4), ".csv");
    EXPECT_EQ(e.saved_as, file);

    std::string text = read_text(e.recordings_dir() + "/" + file);
    std::string expected = "3\r\n-3\r\n0\r\n-1\r\n2147483647\r\n0\r\n";
    for (int i = 6; i < 130; ++i) expected += "7\r\n";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(names_in(e.recordings_dir()), std::vector<std::string>{file}) << "no markers file without markers";
}

TEST(Save, NameTable) {
    struct Case {
        const char* why;
        std::string name_id, source_label;
        double indur, outdur;
        std::string sex;
        int32_t age;
        std::string prefix;
    };
    // An empty name falls back to the source label; spaces become underscores while dots stay.
    // Numbers take the stream's default form, so 1e6 prints as 1e+06 and 0.00005 as 5e-05. A name
    // of asterisks leaves nothing, and with no label either the word recording stands in.
    const Case cases[] = {
        {"source label when unnamed", "", "Sample 1.txt", 5, 11, "M", 40, "Sample_1.txt_on5_off11_M40_"},
        {"decimals as a stream prints them", "a b", "x", 5.5, 4.25, "F", 7, "a_b_on5.5_off4.25_F7_"},
        {"exponent form", "S", "", 1e6, 0.00005, "M", -3, "S_on1e+06_off5e-05_M-3_"},
        {"nothing usable", "***", "", 5, 11, "M", 40, "recording_on5_off11_M40_"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        Engine e;
        start_live(e, dir, std::vector<double>(130, 0.0));
        e.name_id = c.name_id;
        e.source_label = c.source_label;
        e.indur = c.indur;
        e.outdur = c.outdur;
        e.sex = c.sex;
        e.age = c.age;
        std::string file = saved_file(e.save());
        EXPECT_EQ(file.rfind(c.prefix, 0), 0u) << c.why << ": " << file;
    }
}

TEST(Save, RoundTripWithMarkersAndReplay) {
    TempDir dir;
    Engine e;
    // The live buffer stays empty, so the 600 saved samples can come only from replay_samples up
    // to replay_pos.
    start_live(e, dir, {});
    e.mode = "replay";
    for (int i = 0; i < 1000; ++i) e.replay_samples.push_back(std::sin(i * 0.1) * 800.0);
    e.replay_total = 1000;
    e.replay_pos = 600;
    // Each marker is sample index, then key; the file puts the key first. Seconds are index / 130:
    // 20 gives 0.154 and 130 gives 1.000.
    e.markers = {{130, 1}, {1625, 3}, {20, 9}};
    std::string reply = e.save();
    std::string file = saved_file(reply);
    ASSERT_FALSE(file.empty()) << reply;
    EXPECT_NE(reply.find(",\"count\":600}"), std::string::npos) << "only the played part is saved";

    std::string path = e.recordings_dir() + "/" + file;
    std::string stem = file.substr(0, file.size() - 4);
    EXPECT_EQ(names_in(e.recordings_dir()), (std::vector<std::string>{file, stem + "_markers.csv"}));
    // The marker at 1625 lies past the 600 samples saved; the others are in time order.
    EXPECT_EQ(read_text(e.recordings_dir() + "/" + stem + "_markers.csv"),
              "marker,sample_index,seconds\r\n9,20,0.154\r\n1,130,1.000\r\n");

    std::string text;
    ASSERT_TRUE(read_file(path, text));
    std::vector<double> back = parse_ecg_text(text);
    ASSERT_EQ(back.size(), 600u);
    for (size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i], std::round(e.replay_samples[i])) << i;
    std::vector<Marker> marks = load_markers_for(path);
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[0].key, 9);
    EXPECT_EQ(marks[0].sample_index, 20);
    EXPECT_EQ(marks[1].key, 1);
    EXPECT_EQ(marks[1].sample_index, 130);
}

// A name of hundreds of characters still saves: its file-name part is cut
// so that the recording's and its markers file's names fit 255 bytes.
TEST(Save, LongNamesAreCutToFitAFileName) {
    // The 230-character name would fit 255 bytes alone, but the 34 characters of settings after it
    // bring it to 264 before the stamp and suffix.
    for (const size_t length : {size_t(230), size_t(255), size_t(1000)}) {
        TempDir dir;
        Engine e;
        start_live(e, dir, std::vector<double>(500, 1.0));
        e.name_id = std::string(length, 'N');
        e.indur = 1.23456e-7;  // the longest settings text a period gives
        // The lowest 32-bit integer, the longest an age can print: 11 characters.
        e.age = -2147483647 - 1;
        e.markers = {{10, 1}};
        const std::string reply = e.save();
        const std::string file = saved_file(reply);
        ASSERT_FALSE(file.empty()) << length << ": " << reply;
        EXPECT_EQ(file.rfind(std::string(100, 'N') + "_on1.23456e-07_off11_F-2147483648_", 0), 0u) << file;
        const std::string markers = file.substr(0, file.size() - 4) + "_markers.csv";
        EXPECT_EQ(names_in(e.recordings_dir()), (std::vector<std::string>{file, markers}));
        // The markers name is the longer of the two. It must still fit with a .part suffix
        // carrying the largest 32-bit unsigned number.
        EXPECT_LE(markers.size() + std::string(".part4294967295").size(), 255u);
    }
}

TEST(Save, MissingRecordingsFolderFails) {
    TempDir dir;
    Engine e;
    start_live(e, dir, std::vector<double>(500, 1.0));
    fs::remove(e.recordings_dir());
    e.saved_as = "earlier.csv";
    EXPECT_EQ(e.save(), kWriteFailed);
    EXPECT_EQ(e.saved_as, "earlier.csv");
    EXPECT_FALSE(fs::exists(e.recordings_dir())) << "the folder is made at start-up, not here";
}

TEST(Save, FullDiskReportsWriteFailedAndLeavesNoFile) {
    TempDir dir;
    // The body reports through its return value: empty means success, otherwise it says which
    // check failed. The other in_child tests do the same.
    std::string message = in_child([&]() -> std::string {
        std::string how = make_disk_full(dir.path());
        Engine e;
        start_live(e, dir, std::vector<double>(4000, -1234.0));
        e.markers = {{130, 1}};
        e.saved_as = "earlier.csv";
        std::string reply = e.save();
        if (reply != kWriteFailed) return how + ": reply " + reply;
        if (e.saved_as != "earlier.csv") return how + ": saved_as changed";
        std::vector<std::string> left = names_in(e.recordings_dir());
        if (!left.empty()) return how + ": left " + left.front();
        return "";
    });
    EXPECT_EQ(message, "");
}

// A markers file that cannot be written costs the markers, never the
// recording: the save succeeds, keeps the file and says what is missing.
TEST(Save, MarkersThatCannotBeWrittenKeepTheRecording) {
    TempDir dir;
    std::string message = in_child([&]() -> std::string {
        Engine e;
        start_live(e, dir, std::vector<double>(1200, 0.0));  // 3,600 bytes on disk
        for (int i = 0; i < 1000; ++i) e.markers.push_back({i, 1 + i % 9});  // about 12 kB
        // The 4,096-byte limit lies between the two files: the recording's 3,600 bytes fit, the
        // markers do not.
        limit_file_size(4096);
        std::string reply = e.save();
        // Cuts off the warning and closes the object again, giving the plain success form that
        // saved_file reads. Without a warning the whole reply passes here and the check on the
        // warning text rejects it.
        const std::string file = saved_file(reply.substr(0, reply.find(",\"warning\":")) + "}");
        if (file.empty()) return "reply " + reply;
        const std::string warning =
            ",\"count\":1200,\"warning\":\"The recording was saved, but its markers file could not be written (";
        // The reason between the brackets is left open; only the text before it and the closing
        // four characters are fixed.
        if (reply.find(warning) == std::string::npos || reply.substr(reply.size() - 4) != ").\"}")
            return "reply " + reply;
        if (e.saved_as != file) return "saved_as " + e.saved_as;
        if (names_in(e.recordings_dir()) != std::vector<std::string>{file}) return "not the recording alone";
        std::string text;
        if (!read_file(e.recordings_dir() + "/" + file, text) || parse_ecg_text(text).size() != 1200)
            return "recording not kept whole";
        return "";
    });
    EXPECT_EQ(message, "");
}

TEST(WriteTextFile, CrLfAndFailureKeepsEarlierFile) {
    TempDir dir;
    std::string path = dir.file("a.csv");
    ASSERT_TRUE(write_text_file(path, "x\ny\n\nz"));
    // Each line feed becomes CR LF, including the one of the blank line, and no line end is added
    // after the last z.
    EXPECT_EQ(read_text(path), "x\r\ny\r\n\r\nz");
    ASSERT_TRUE(write_text_file(path, "old\n"));
    std::string message = in_child([&]() -> std::string {
        limit_file_size(4096);
        // 10,000 bytes pass the limit, so the write breaks off partway; the old content must
        // survive and no second file may stay in the folder.
        if (write_text_file(path, std::string(10000, 'n'))) return "a cut-off write reported success";
        if (read_text(path) != "old\r\n") return "earlier file lost";
        if (names_in(dir.path()).size() != 1) return "temporary file left";
        return "";
    });
    EXPECT_EQ(message, "");
    EXPECT_FALSE(write_text_file(dir.file("missing/b.csv"), "x\n"));
}

TEST(ListFilesJson, FilterAndOrder) {
    TempDir dir;
    // Names that must be dropped: the markers file, the wrong suffix .doc, upper-case .CSV since
    // matching is case-sensitive, and a.txt.part3, which contains .txt but does not end in it.
    for (const char* name : {"b.csv", "a.txt", "a_markers.csv", "notes.doc", "A.CSV", "a.txt.part3", "ab.txt"})
        write_text(dir.file(name), "1\n");
    // A folder is skipped even when its name matches, but a link to a file is listed.
    fs::create_directory(dir.file("x.csv"));
    fs::create_symlink(dir.file("b.csv"), dir.file("link.txt"));
    // Order is by name, descending: ab.txt precedes a.txt because b sorts after the dot.
    EXPECT_EQ(list_files_json(dir.path(), {".csv", ".txt"}), "[\"link.txt\",\"b.csv\",\"ab.txt\",\"a.txt\"]")
        << "markers files are not recordings";
    EXPECT_EQ(list_files_json(dir.path(), {".txt"}), "[\"link.txt\",\"ab.txt\",\"a.txt\"]");
    EXPECT_EQ(list_files_json(dir.path(), {".csv", "b.csv"}), "[\"b.csv\"]")
        << "a name matching two suffixes is listed once";
    // A missing folder, or a file in its place, gives an empty list and no error.
    EXPECT_EQ(list_files_json(dir.file("missing"), {".csv"}), "[]");
    EXPECT_EQ(list_files_json(dir.file("b.csv"), {".csv"}), "[]");

    TempDir quoted;
    write_text(quoted.file("q\"1.txt"), "1\n");
    EXPECT_EQ(list_files_json(quoted.path(), {".txt"}), "[\"q\\\"1.txt\"]");
}

}  // namespace
