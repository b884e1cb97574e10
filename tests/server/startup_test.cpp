// Start-up decisions that do not need a running server: folders, the sample
// refresh, the logo size scan and the port argument.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "report/report_logo.h"
#include "server/assets.h"
#include "server/startup.h"
#include "test_support.h"

namespace fs = std::filesystem;
using zqw_test::TempDir;

namespace {

// choose_folders gets the environment and the file check as functions, so the table drives it
// without touching the real environment or disk. The rows show the order of choice for the data
// folder: ZQW_BASE first, then ZQW_DATA, then the home folder, and with none of them the working
// folder.
TEST(ChooseFolders, FromEnvironment) {
    struct Case {
        std::map<std::string, std::string> env;
        std::set<std::string> readable;  // page files that exist
        std::string base, web, data;
        const char* why;
    } cases[] = {
        {{{"HOME", "/h"}}, {"/opt/z/bin/../Resources/web/index.html"}, "/opt/z/bin/../Resources",
         "/opt/z/bin/../Resources/web", "/h/Documents/ZQW-Live", "installed layout beside the program"},
        {{{"HOME", "/h"}}, {"/opt/z/bin/web/index.html"}, "/opt/z/bin", "/opt/z/bin/web", "/h/Documents/ZQW-Live",
         "web folder next to the program"},
        {{{"HOME", "/h"}}, {}, ".", "./web", "/h/Documents/ZQW-Live", "nothing found: the working folder"},
        {{{"HOME", "/h"}}, {"./index.html"}, ".", ".", "/h/Documents/ZQW-Live", "page directly in the base folder"},
        {{{"ZQW_BASE", "/b"}, {"ZQW_DATA", "/d"}, {"HOME", "/h"}}, {}, "/b", "/b/web", "/b",
         "ZQW_BASE is the data folder even with ZQW_DATA"},
        {{{"ZQW_DATA", "/d"}, {"HOME", "/h"}}, {}, ".", "./web", "/d", "ZQW_DATA"},
        {{}, {}, ".", "./web", ".", "no home at all"},
        {{{"HOME", "/h"}, {"USERPROFILE", "/u"}}, {}, ".", "./web", "/h/Documents/ZQW-Live", "HOME before USERPROFILE"},
        {{{"USERPROFILE", "/u"}}, {}, ".", "./web", "/u/Documents/ZQW-Live", "USERPROFILE when HOME is unset"},
    };
    for (const auto& c : cases) {
        // Returns null for an unset name, as getenv does. The pointer refers into the table row,
        // which outlives the call.
        auto env = [&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        // Matches the path text exactly, so a row must spell it the way choose_folders builds it,
        // with "bin/../Resources" left unresolved.
        auto readable = [&](const std::string& p) { return c.readable.count(p) > 0; };
        StartupFolders f = choose_folders(env, "/opt/z/bin", readable);
        EXPECT_EQ(f.base, c.base) << c.why;
        EXPECT_EQ(f.web_root, c.web) << c.why;
        EXPECT_EQ(f.data_dir, c.data) << c.why;
    }
}

// Lists one level, folders included, by bare name; comparing whole sets also catches unexpected
// extra files.
std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

TEST(PrepareDataFolder, CopiesMatchingSamplesOnly) {
    TempDir base, data;
    fs::create_directories(base.file("sample_data"));
    zqw_test::write_text(base.file("sample_data/Sample 3.txt"), "1\n2\n");
    zqw_test::write_text(base.file("sample_data/notes.txt"), "x");
    zqw_test::write_text(base.file("sample_data/sample 4.txt"), "x");  // prefix is case-sensitive
    fs::create_directories(data.file("sample_data"));
    // A leftover from an earlier run: it is gone afterwards, which shows that the sample folder is
    // refilled and not just added to.
    zqw_test::write_text(data.file("sample_data/stale.txt"), "old");
    prepare_data_folder(base.path(), data.path());
    EXPECT_EQ(names_in(data.file("sample_data")), (std::set<std::string>{"Sample 3.txt"}));
    EXPECT_EQ(zqw_test::read_text(data.file("sample_data/Sample 3.txt")), "1\n2\n");
    for (const char* sub : {"recordings", "exports"}) EXPECT_TRUE(fs::is_directory(data.file(sub))) << sub;
}

TEST(PrepareDataFolder, WritesBuiltInSamplesWhenNoneFound) {
    TempDir base, data;
    prepare_data_folder(base.path(), data.path());
    EXPECT_EQ(names_in(data.file("sample_data")), (std::set<std::string>{"Sample 1.txt", "Sample 2.txt"}));
    EXPECT_EQ(zqw_test::read_text(data.file("sample_data/Sample 1.txt")), *embedded_asset("Sample 1.txt"));
}

// Source and target are the same folder here. Clearing the target before copying, as happens when
// they differ, would delete the user's file and leave nothing to copy from.
TEST(PrepareDataFolder, ResourceFolderUsedAsDataFolderKeepsTheUsersSamples) {
    TempDir both;
    fs::create_directories(both.file("sample_data"));
    zqw_test::write_text(both.file("sample_data/Sample 9.txt"), "42\n");
    prepare_data_folder(both.path(), both.path());
    EXPECT_EQ(zqw_test::read_text(both.file("sample_data/Sample 9.txt")), "42\n");
    EXPECT_EQ(names_in(both.file("sample_data")), (std::set<std::string>{"Sample 9.txt"}));
}

// A file is removed when three things hold: it lies in recordings or directly in an export folder,
// its name before ".partN" is one the program writes there, and it is old enough. The rows that
// fail one of these stand for files that must survive.
TEST(PrepareDataFolder, RemovesOnlyOurOwnStaleTemporariesFromRecordingsAndExports) {
    struct Case {
        const char* path;
        bool old;
        bool removed;
        const char* why;
    };
    const Case cases[] = {
        {"recordings/S01_on5_off11_M40_20260101-101010.csv.part0", true, true, "a save cut short"},
        {"recordings/song.mp3.part1", true, false, "not a file the program writes"},
        {"exports/S01_export/S01_report.pdf.part3", true, true, "an export's report cut short"},
        {"exports/S01_export/S01_ECG.txt.part12", true, true, "an export's ECG text cut short"},
        {"exports/S01_export/S01.edf.part4", true, true, "an export's EDF+ file cut short"},
        {"exports/Anna_export/Anna_ZQW_logpower.csv.part5", true, true, "a batch's CSV cut short"},
        {"exports/S01_export/S01_HR.txt.part6", false, false, "young: may be a write under way"},
        {"exports/S01_export/notes.txt.part7", true, false, "not a file an export writes"},
        {"exports/S01_export/S01_report.pdf", true, false, "a finished report"},
        {"exports/S01_report.pdf.part8", true, false, "exports write into their own folders only"},
        {"exports/S01_export/deeper/S01_report.pdf.part9", true, false, "below the export folders"},
    };
    TempDir base, data;
    for (const Case& c : cases) {
        fs::create_directories(fs::path(data.file(c.path)).parent_path());
        zqw_test::write_text(data.file(c.path), "1\n");
        // Moves the time stamp one minute back, which has to count as old; the other file keeps
        // the time of writing.
        if (c.old) fs::last_write_time(data.file(c.path), fs::file_time_type::clock::now() - std::chrono::minutes(1));
    }
    prepare_data_folder(base.path(), data.path());
    for (const Case& c : cases) EXPECT_EQ(fs::exists(data.file(c.path)), !c.removed) << c.path << ": " << c.why;
}

// Builds a short header for the size scan: the start marker, a JFIF segment to step over, then a
// segment with the given marker and size. The bytes after the marker are laid out alike for each
// marker, so a refusal of 0xC4 rests on the marker itself.
std::string jpeg_with_sof(unsigned char marker, int w, int h) {
    std::string j = "\xFF\xD8";
    // The explicit length keeps the zero bytes, at which a plain literal would end. The segment's
    // own length field says 16: these 18 bytes less the two of the marker.
    j += std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
    j += std::string("\xFF") + static_cast<char>(marker);
    j += std::string("\x00\x11\x08", 3);
    // Height comes before width, each with the high byte first: 600 becomes 02 58 and 200 becomes
    // 00 C8.
    j += static_cast<char>(h >> 8);
    j += static_cast<char>(h & 255);
    j += static_cast<char>(w >> 8);
    j += static_cast<char>(w & 255);
    j += std::string(12, '\x01');
    return j;
}

TEST(JpegFrameSize, Cases) {
    struct Case {
        std::string bytes;
        bool found;
        int w, h;
        const char* why;
    } cases[] = {
        {jpeg_with_sof(0xC0, 600, 200), true, 600, 200, "baseline frame after the JFIF segment"},
        {jpeg_with_sof(0xC2, 31, 17), true, 31, 17, "progressive frame"},
        {jpeg_with_sof(0xC4, 600, 200), false, 0, 0, "a Huffman table is not a frame"},
        {jpeg_with_sof(0xC0, 0, 200), false, 0, 0, "zero width"},
        {std::string("\xFF\xD8\xFF\xE0\x00\x01", 6) + std::string(20, '\0'), false, 0, 0, "segment length below 2"},
        {std::string("\xFF\xD8\xFF\xC0", 4), false, 0, 0, "fewer than 12 bytes"},
        {std::string(64, 'x'), false, 0, 0, "not a JPEG at all"},
    };
    for (const auto& c : cases) {
        int w = 0, h = 0;
        EXPECT_EQ(jpeg_frame_size(c.bytes, w, h), c.found) << c.why;
        // On failure w and h are left unchecked, so the table fixes no value for them.
        if (c.found) {
            EXPECT_EQ(w, c.w) << c.why;
            EXPECT_EQ(h, c.h) << c.why;
        }
    }
    int w = 0, h = 0;
    EXPECT_TRUE(jpeg_frame_size(*embedded_asset("report_logo.jpg"), w, h)) << "the built-in logo has a size";
}

TEST(LoadReportLogo, FromTheWebFolderElseBuiltIn) {
    const std::string builtin = *embedded_asset("report_logo.jpg");
    int bw = 0, bh = 0;
    // Measures the built-in logo instead of writing its size into the table, so a new picture
    // needs no change here.
    ASSERT_TRUE(jpeg_frame_size(builtin, bw, bh));
    const std::string small = jpeg_with_sof(0xC0, 31, 17), other = jpeg_with_sof(0xC1, 40, 20);
    // A missing .jpg leads to the .jpeg and then to the built-in logo, and an empty file counts as
    // none; but content without a readable frame ends the search with no logo.
    struct Case {
        std::map<std::string, std::string> files;  // in the web folder
        std::string want_bytes;                    // empty: no logo
        int w, h;
        const char* why;
    } cases[] = {
        {{}, builtin, bw, bh, "no file: the built-in logo"},
        {{{"report_logo.jpg", small}}, small, 31, 17, "the .jpg file"},
        {{{"report_logo.jpeg", other}}, other, 40, 20, "the .jpeg file when there is no .jpg"},
        {{{"report_logo.jpg", small}, {"report_logo.jpeg", other}}, small, 31, 17, ".jpg before .jpeg"},
        {{{"report_logo.jpg", "\xFF\xD8\xFF\xC0\x00"}}, "", 0, 0, "too short: no logo, built-in not tried"},
        {{{"report_logo.jpg", std::string(64, 'x')}, {"report_logo.jpeg", other}}, "", 0, 0,
         "a .jpg without a frame: no logo, .jpeg not tried"},
        {{{"report_logo.jpg", ""}}, builtin, bw, bh, "an empty file: the built-in logo"},
    };
    for (const auto& c : cases) {
        TempDir web;
        for (const auto& [name, bytes] : c.files) zqw_test::write_text(web.file(name), bytes);
        // The logo is kept for the whole process, so without this reset a row that expects none
        // could still see the logo of the row before.
        set_report_logo({}, 0, 0);
        testing::internal::CaptureStdout();
        load_report_logo(web.path());
        const std::string printed = testing::internal::GetCapturedStdout();
        const ReportLogo& logo = report_logo();
        EXPECT_EQ(std::string(logo.jpeg.begin(), logo.jpeg.end()), c.want_bytes) << c.why;
        EXPECT_EQ(logo.width, c.w) << c.why;
        EXPECT_EQ(logo.height, c.h) << c.why;
        // The line is expected exactly when a logo was loaded; a row with empty want_bytes demands
        // no output.
        const std::string want_line = c.want_bytes.empty() ? ""
                                      : "  Report logo loaded (" + std::to_string(c.w) + "x" +
                                            std::to_string(c.h) + ").\n";
        EXPECT_EQ(printed, want_line) << c.why;
    }
    // Leaves no logo behind for tests that run later in the same process.
    set_report_logo({}, 0, 0);
}

TEST(PortArgument, Cases) {
    // The range ends 1 and 65535 are tested with their neighbours; "80x" must fail although it
    // begins with a number, and 99999999999 does not fit a 32-bit int.
    struct Case {
        const char* text;
        bool ok;
        int port;
    } cases[] = {
        {"8000", true, 8000}, {"1", true, 1},     {"65535", true, 65535}, {"0", false, 0},  {"65536", false, 0},
        {"-1", false, 0},     {"abc", false, 0},  {"80x", false, 0},      {"", false, 0},   {"99999999999", false, 0},
    };
    for (const auto& c : cases) {
        // No row expects -7, so an accepted argument whose value was not stored is caught.
        int port = -7;
        EXPECT_EQ(parse_port_argument(c.text, port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

}  // namespace
