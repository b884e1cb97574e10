// The upload and import routes: where uploaded files land (nothing may leave
// the upload folder), raw ECG imports saved at 130 Hz and replayed, Kubios
// imports run as a one-recording batch, and batches over uploaded folders.
#include "server/upload_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/recording_readers.h"
#include "program_test.h"
#include "test_support.h"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using zqw_test::http_get;
using zqw_test::http_request;
using zqw_test::HttpReply;
using zqw_test::read_text;
using zqw_test::run_python;
using zqw_test::ServerProcess;

// Backslashes become slashes, and colons and control bytes go before the parts are judged; then
// empty parts, "." and ".." are dropped. The order matters: ".:." turns into ".." once the colon
// is gone and must be caught after that. Dropped parts are not resolved, so "a/../../b" gives
// "a/b" and not "b".
TEST(SanitizeRelPath, KeepsOnlySafePartsBelowTheFolder) {
    struct Case {
        std::string rel;
        std::string expected;
    };
    // The row with a NUL gives its length, 10, because a plain literal would end at the NUL.
    const Case cases[] = {
        {"Study/P1/rec.txt", "Study/P1/rec.txt"},
        {"Study\\P1\\rec.txt", "Study/P1/rec.txt"},
        {"../x", "x"},
        {"/abs", "abs"},
        {"/etc/passwd", "etc/passwd"},
        {"a/../../b", "a/b"},
        {"..\\..\\win.ini", "win.ini"},
        {"a//b/./c/", "a/b/c"},
        {"C:\\Users\\x.txt", "C/Users/x.txt"},
        {".:./f", "f"},                       // ".." once ":" is gone
        {std::string("a\0b/\x01..\x1f/f", 10), "ab/f"},  // NUL and control bytes
        {"...", "..."},
        {"/", ""},
        {"./.././/..", ""},
        {"", ""},
        {"\x7f.txt", "\x7f.txt"},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_rel_path(c.rel), c.expected) << "rel: " << c.rel;
}

// Percent-encodes every byte outside [A-Za-z0-9._-], as the page's encoder does.
std::string enc(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters twice: isalnum must not get a negative value, and the shift must
    // give an index from 0 to 15. The byte C3 becomes "%C3"; a slash is encoded too, as "%2F".
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Every regular file below `root`, as paths relative to it.
std::set<std::string> files_below(const std::string& root) {
    std::set<std::string> out;
    // With the error code a missing folder gives an empty set instead of an exception. Folders
    // themselves are not listed, so an empty result does not prove that the folder exists.
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) out.insert(stdfs::relative(it->path(), root).string());
    return out;
}

std::string sample_text(int n) {
    return read_text(zqw_test::source_dir() + "/Resources/sample_data/Sample " + std::to_string(n) + ".txt");
}

// The first minute of a sample recording: three breathing cycles, and quick
// to analyse also in the sanitizer runs.
std::string sample_minute(int n) {
    std::istringstream in(sample_text(n));
    std::string line, minute;
    // Stops after 60 x 130 = 7800 lines or at the end of a shorter text, and ends each line with a
    // newline.
    for (int i = 0; i < 60 * 130 && std::getline(in, line); ++i) minute += line + "\n";
    return minute;
}

// A Kubios export of `beats` RR intervals around 0.8 s.
std::string kubios_export(int beats) {
    std::ostringstream out;
    out << "Kubios HRV Standard - HRV analysis results\n\nRR INTERVAL DATA\n,Time,RR interval\n,(s),(s)\n";
    double t = 0;
    for (int i = 0; i < beats; ++i) {
        // Runs through 0.75, 0.8, 0.85, 0.775 and 0.825 s in turn, which average 0.8 s, so 150
        // beats last 120 s. The variation is fixed, so each run sends the same data.
        const double rr = 0.8 + 0.05 * ((i * 7) % 5 - 2) / 2.0;
        out << "," << t << "," << rr << "\n";
        t += rr;
    }
    return out.str();
}

struct UploadRoutes : zqw_test::ProgramTest {
    // Refusals come with status 200 as well and are told apart by the body, so both helpers expect
    // 200 for every request.
    std::string post(const std::string& target, const std::string& body) {
        HttpReply r = http_request(port, "POST", target, body);
        EXPECT_EQ(r.status, 200) << target;
        return r.body;
    }
    std::string get(const std::string& target) {
        HttpReply r = http_get(port, target);
        EXPECT_EQ(r.status, 200) << target;
        return r.body;
    }
    std::string status_field(const std::string& route, const std::string& field) {
        // json.dumps escapes non-ASCII characters here, so the long dash of a label has to be
        // compared in its escaped form, not as the character itself.
        auto r = run_python("import json,sys\nprint(json.dumps(json.loads(sys.stdin.read())['" + field + "']))\n",
                            get(route));
        EXPECT_EQ(r.exit_code, 0);
        return r.out.substr(0, r.out.find('\n'));
    }
    // Polls "/batch_status" as the page does until the batch has ended.
    std::string final_batch_status(double seconds = 600) {
        // A steady clock keeps the limit right when the system time changes. At least one poll is
        // made, and "idle" returns at once like "done". When time runs out the last reply, still
        // running, is returned and the caller's comparison fails.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::string reply;
        do {
            reply = get("/batch_status");
            if (reply.find("\"status\":\"running\"") == std::string::npos) return reply;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < end);
        return reply;
    }
};

TEST_F(UploadRoutes, UploadsLandBelowTheUploadFolderAndNowhereElse) {
    // Taken before the uploads so that files the server made at start-up are not mistaken for
    // uploads that landed elsewhere.
    const std::set<std::string> before = files_below(server.home());
    EXPECT_EQ(get("/batch_new"), "{\"ok\":true}");
    struct Case {
        std::string rel;
        std::string lands_at;  // below the upload folder; "" when refused
    };
    const Case cases[] = {
        {"Study/P1/rec.txt", "Study/P1/rec.txt"},
        {"Study\\P2\\rec.txt", "Study/P2/rec.txt"},
        {"../escape1.txt", "escape1.txt"},
        {"../../escape2.txt", "escape2.txt"},
        {"/tmp/escape3.txt", "tmp/escape3.txt"},
        {"a/../../escape4.txt", "a/escape4.txt"},
        {"..\\..\\escape5.txt", "escape5.txt"},
        {std::string("n\0ul/..\0/f.txt", 14), "nul/f.txt"},
        {"x//y/./z.txt", "x/y/z.txt"},
        {"..", ""},
        {"/./..//", ""},
        {".:.", ""},
        {"", ""},
    };
    // Filled from the accepted rows; comparing whole sets then finds stray files as well as lost
    // ones.
    std::set<std::string> expected;
    for (const Case& c : cases) {
        const std::string reply = post("/batch_upload?rel=" + enc(c.rel), "1\n2\n");
        EXPECT_EQ(reply, c.lands_at.empty() ? "{\"ok\":false}" : "{\"ok\":true}") << c.rel;
        if (!c.lands_at.empty()) expected.insert(c.lands_at);
    }
    EXPECT_EQ(post("/batch_upload", "1\n"), "{\"ok\":false}");  // no "rel" at all
    EXPECT_EQ(files_below(data + "/_upload_tmp"), expected);
    EXPECT_EQ(read_text(data + "/_upload_tmp/Study/P1/rec.txt"), "1\n2\n");

    // Everything new in the home folder is inside the upload folder, apart
    // from the Bluetooth log, which the link's warm-up writes at its own time.
    for (const std::string& f : files_below(server.home())) {
        if (before.count(f) || f == "Documents/ZQW-Live/zqw_log.txt") continue;
        // rfind with position 0 tests whether the path begins with the text.
        EXPECT_EQ(f.rfind("Documents/ZQW-Live/_upload_tmp/", 0), 0u) << f;
    }

    EXPECT_EQ(get("/batch_new"), "{\"ok\":true}");
    // The folder has to exist again after being emptied; the check is separate because files_below
    // gives an empty set for a missing folder too.
    EXPECT_TRUE(stdfs::is_directory(data + "/_upload_tmp"));
    EXPECT_TRUE(files_below(data + "/_upload_tmp").empty());
}

TEST_F(UploadRoutes, ImportRefusalsAnswerWithANote) {
    // At 1000 Hz these are one second, which resampling turns into about 130 samples: too few, and
    // answered with the general note.
    std::string thousand;
    for (int i = 0; i < 1000; ++i) thousand += std::to_string(i % 50) + "\n";
    std::string many_zeros;
    // At 20 Hz this many samples last 175,000 s, about 48.6 hours.
    for (int i = 0; i < 3500000; ++i) many_zeros += "0\n";
    struct Case {
        std::string target;
        std::string body;
        std::string reply;
    };
    const std::string raw_note =
        "{\"ok\":false,\"note\":\"That file did not look like a raw ECG (.txt/.csv with one sample per line) or a "
        "Kubios export.\"}";
    // Some literals are split after \x9C because the letter or digit that follows would be read as
    // part of the hex escape. Line numbers in the notes count from 1 and include a heading line,
    // and quoted text is cut to 40 characters plus an ellipsis.
    const Case cases[] = {
        {"/import?fname=a.txt&fs=250", "", "{\"ok\":false,\"note\":\"The file \xE2\x80\x9C" "a.txt\xE2\x80\x9D is empty.\"}"},
        {"/import?name=b.csv", "", "{\"ok\":false,\"note\":\"The file \xE2\x80\x9C" "b.csv\xE2\x80\x9D is empty.\"}"},
        {"/import", "", "{\"ok\":false,\"note\":\"No file received.\"}"},
        {"/import?fname=a.txt", "1\n2\n--5\n3\n",
         "{\"ok\":false,\"note\":\"That file could not be read as a raw ECG: line 3 (\xE2\x80\x9C--5\xE2\x80\x9D) is not a "
         "number.\"}"},
        {"/import?fname=a.txt", "ecg\r\n1\r\n1e999\r\n",
         "{\"ok\":false,\"note\":\"That file could not be read as a raw ECG: line 3 (\xE2\x80\x9C" "1e999\xE2\x80\x9D) holds a "
         "number too large to read.\"}"},
        {"/import?fname=a.txt", "1\n" + std::string(50, '-') + "5\n",
         "{\"ok\":false,\"note\":\"That file could not be read as a raw ECG: line 2 (\xE2\x80\x9C" + std::string(40, '-') +
             "\xE2\x80\xA6\xE2\x80\x9D) is not a number.\"}"},
        {"/import?fname=k.csv", kubios_export(3) + ",3,0\n",
         "{\"ok\":false,\"note\":\"This Kubios file has an RR interval that is not positive on line 9 (0).\"}"},
        {"/import?fname=k.csv", kubios_export(3) + ",3,-0.75\n,4,0\n",
         "{\"ok\":false,\"note\":\"This Kubios file has an RR interval that is not positive on line 9 (-0.75).\"}"},
        {"/import?fname=k.csv", kubios_export(3) + ",3,1e6\n,4,1e6\n",
         "{\"ok\":false,\"note\":\"The RR intervals of this Kubios file add up to more than 48 hours.\"}"},
        {"/import?fname=a.txt&fs=1000", thousand, raw_note},
        {"/import?fname=a.txt", "hello\nworld\n", raw_note},
        {"/import?fname=k.csv", kubios_export(2),
         "{\"ok\":false,\"note\":\"This looks like a Kubios file but no RR-interval column was found.\"}"},
        // 3,500,000 samples at 20 Hz are more than 48 hours at 130 Hz.
        {"/import?fname=a.txt&fs=20", many_zeros,
         "{\"ok\":false,\"note\":\"At that sample rate the recording would be longer than 48 hours.\"}"},
    };
    for (const Case& c : cases) EXPECT_EQ(post(c.target, c.body), c.reply) << c.target << "\n" << c.body;
    // A refusal must leave nothing behind: no recording, no upload, no session and no batch.
    EXPECT_TRUE(files_below(data + "/recordings").empty());
    EXPECT_TRUE(files_below(data + "/_upload_tmp").empty());
    EXPECT_EQ(status_field("/status", "mode"), "\"idle\"");
    EXPECT_EQ(get("/batch_status"), "{\"status\":\"idle\",\"total\":0,\"done\":0,\"msg\":\"\"}");
    // The console keeps one line for each unreadable raw file.
    const std::string errors = server.errors();
    // "--5" and the row of dashes give the first message, 1e999 the second.
    EXPECT_NE(errors.find("[handle] exception: invalid stod argument\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("[handle] exception: stod argument out of range\n"), std::string::npos) << errors;
}

// A sample rate that cannot be used is refused with a note, and nothing is
// imported: no longer read at 130 Hz by a raw import, nor replaced by the
// rate of an earlier import in a folder's batch.
TEST_F(UploadRoutes, ImportSampleRatesThatCannotBeUsedAreRefused) {
    std::string thousand;
    for (int i = 0; i < 1000; ++i) thousand += std::to_string((i * 37) % 200) + "\n";
    // Both routes send the same sentence, the import as "note" and the batch as "reason".
    auto note = [](const std::string& typed) {
        return "The import sample rate \xE2\x80\x9C" + typed +
               "\xE2\x80\x9D Hz cannot be used: give the rate of the recordings, from 20 to 20000 Hz. Nothing was "
               "imported.";
    };
    // Sent as the page's encoder sends them; the note quotes the text as typed.
    const std::pair<std::string, std::string> rates[] = {
        {"0", "0"}, {"-250", "-250"}, {"nan", "nan"}, {"inf", "inf"}, {"-inf", "-inf"}, {"1e999", "1e999"},
        {"19.99", "19.99"}, {"20000.5", "20000.5"}, {"abc", "abc"}, {enc("2 5 0"), "2 5 0"},
    };
    for (const auto& [sent, typed] : rates) {
        EXPECT_EQ(post("/import?fname=a.txt&fs=" + sent, thousand),
                  "{\"ok\":false,\"note\":\"" + note(typed) + "\"}")
            << sent;
        EXPECT_EQ(get("/batch_run?mode=single&fs=" + sent), "{\"ok\":false,\"reason\":\"" + note(typed) + "\"}")
            << sent;
    }
    EXPECT_TRUE(files_below(data + "/recordings").empty());
    EXPECT_EQ(status_field("/status", "mode"), "\"idle\"");
    EXPECT_EQ(get("/batch_status"), "{\"status\":\"idle\",\"total\":0,\"done\":0,\"msg\":\"\"}");

    // The ends of the range, an empty field and no field are taken.
    for (const std::string fs : {"&fs=20", "&fs=20000", "&fs=", ""}) {
        // The 1000 samples last 50 s at 20 Hz but 0.05 s at 20 kHz, so the upper end of the range
        // fails for its length and not for its rate.
        const std::string reply = post("/import?fname=a.txt" + fs, thousand);
        if (fs == "&fs=20000") {
            EXPECT_EQ(reply.find("\"ok\":true"), std::string::npos) << "1000 samples at 20 kHz are too short";
        } else {
            EXPECT_EQ(reply.rfind("{\"ok\":true,\"file\":", 0), 0u) << fs << " " << reply;
        }
    }
    get("/batch_new");
    // The upload folder has just been emptied, so this checks the rate alone; waiting for the end
    // keeps the batch from running on into the server's shutdown.
    EXPECT_EQ(get("/batch_run?mode=single&fs=250"), "{\"ok\":true}");
    final_batch_status();
}

TEST_F(UploadRoutes, RawImportIsSavedAt130HzAndReplayed) {
    // Sample 1 presented as a 250 Hz recording.
    const std::string text = sample_text(1);
    // The label parameter has no effect: the label expected below comes from the file name.
    const std::string reply = post("/import?fname=" + enc("My rec.txt") + "&fs=250&speed=1&label=ignored", text);
    ASSERT_EQ(reply.rfind("{\"ok\":true,\"file\":\"imported_My_rec_", 0), 0u) << reply;
    // 19 is the length of the reply before the file name, and 21 adds the closing quote and brace.
    const std::string file = reply.substr(19, reply.size() - 21);
    EXPECT_EQ(files_below(data + "/recordings"), std::set<std::string>{file});

    // Uses the program's own parser and resampler, so the test covers what the route does with
    // them: the right rate and one value per line, in the stream's default format of six
    // significant digits.
    const std::vector<double> expected = resample_to_130(parse_ecg_text(text), 250.0);
    std::ostringstream lines;
    for (double v : expected) lines << v << '\n';
    EXPECT_EQ(read_text(data + "/recordings/" + file), lines.str());

    EXPECT_EQ(status_field("/status", "mode"), "\"replay\"");
    EXPECT_EQ(status_field("/status", "running"), "true");
    EXPECT_EQ(status_field("/status", "source_label"), "\"Imported \\u2014 My rec.txt\"");
    EXPECT_NE(get("/recordings").find(file), std::string::npos);
}

TEST_F(UploadRoutes, RawImportWithoutANameUsesImportTxt) {
    std::string thousand;
    for (int i = 0; i < 1000; ++i) thousand += std::to_string((i * 37) % 200) + "\n";
    const std::string reply = post("/import?fs=250", thousand);
    ASSERT_EQ(reply.rfind("{\"ok\":true,\"file\":\"imported_import_", 0), 0u) << reply;
    const std::string file = reply.substr(19, reply.size() - 21);
    const std::string saved = read_text(data + "/recordings/" + file);
    // 1000 samples at 250 Hz last 4 s, and 4 x 130 = 520 lines.
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 520);
    EXPECT_EQ(saved.find('\r'), std::string::npos);
    EXPECT_EQ(status_field("/status", "source_label"), "\"Imported \\u2014 import.txt\"");
}

// File names of 300 characters: the stored names carry the first 100, the
// Kubios report the whole name.
TEST_F(UploadRoutes, LongFileNamesAreCutInTheStoredNames) {
    std::string thousand;
    for (int i = 0; i < 1000; ++i) thousand += std::to_string((i * 37) % 200) + "\n";
    const std::string reply = post("/import?fs=250&fname=" + std::string(300, 'R') + ".txt", thousand);
    // The underscore after exactly 100 letters proves the cut: one letter more would put an R in
    // its place.
    ASSERT_EQ(reply.rfind("{\"ok\":true,\"file\":\"imported_" + std::string(100, 'R') + "_", 0), 0u) << reply;

    const std::string whole(300, 'K'), cut(100, 'K');
    EXPECT_EQ(post("/import?name=" + whole + ".csv", kubios_export(150)),
              "{\"ok\":true,\"kubios\":true,\"beats\":150}");
    EXPECT_EQ(files_below(data + "/_upload_tmp"), std::set<std::string>{cut + ".csv"});
    const std::string done = final_batch_status();
    EXPECT_NE(done.find("\"result\":{\"reports\":1}"), std::string::npos) << done;
    // The stored, shortened name decides the export folder and file names. The PDF is searched as
    // bytes, which works as long as its text is stored uncompressed in literal strings.
    const std::string report = read_text(data + "/exports/" + cut + "_export/" + cut + "_report.pdf");
    EXPECT_NE(report.find("(Name: " + whole + ")"), std::string::npos);
}

TEST_F(UploadRoutes, KubiosImportReplacesTheUploadsAndRunsAOneRecordingBatch) {
    post("/batch_upload?rel=old/stale.txt", "1\n");
    const std::string fixture = read_text(zqw_test::fixture("kubios/export_lf.csv"));
    const size_t beats = parse_kubios_rr(fixture).size();
    ASSERT_GE(beats, 3u);
    // The extension is .txt, yet the content is recognised as Kubios and the file is stored as
    // .csv.
    EXPECT_EQ(post("/import?fname=export_lf.txt", fixture),
              "{\"ok\":true,\"kubios\":true,\"beats\":" + std::to_string(beats) + "}");
    EXPECT_EQ(files_below(data + "/_upload_tmp"), std::set<std::string>{"export_lf.csv"});
    EXPECT_EQ(read_text(data + "/_upload_tmp/export_lf.csv"), fixture);
    // A few seconds of RR are less than one breathing cycle: no report.
    EXPECT_EQ(final_batch_status(),
              "{\"status\":\"done\",\"total\":1,\"done\":1,\"msg\":\"Done \xE2\x80\x94 0 report(s) written to " + data +
                  "/exports. No report for export_lf: export_lf.csv: too short (4.9 s; one breathing cycle is 16 "
                  "s).\",\"result\":{\"reports\":0}}");

    // The space becomes an underscore in the stored and exported names, while the report keeps
    // "Subject 07"; name works here in place of fname. 150 beats last 120 s, well beyond the 16 s
    // cycle that the short fixture did not fill.
    EXPECT_EQ(post("/import?name=Subject%2007.csv", kubios_export(150)),
              "{\"ok\":true,\"kubios\":true,\"beats\":150}");
    EXPECT_EQ(files_below(data + "/_upload_tmp"), std::set<std::string>{"Subject_07.csv"});
    const std::string done = final_batch_status();
    EXPECT_NE(done.find("\"result\":{\"reports\":1}"), std::string::npos) << done;
    const std::string csv = read_text(data + "/exports/Subject_07_export/Subject_07_ZQW_logpower.csv");
    // Lines of the CSV end in CR LF, so the header is cut at the CR.
    EXPECT_EQ(csv.substr(0, csv.find('\r')), "cycle,Subject_07.csv");
    // Needs pdftotext on the machine; its error output is joined in so that a failure message
    // shows the cause.
    const auto page1 = zqw_test::run_command("pdftotext -f 1 -l 1 '" + data +
                                             "/exports/Subject_07_export/Subject_07_report.pdf' - 2>&1");
    EXPECT_NE(page1.out.find("Name: Subject 07\n"), std::string::npos) << page1.out;
}

// Names ending like a markers or logpower file get "_kubios" added before they are stored, in
// capitals or not, while the export folder keeps the name without it. Each import replaces the one
// before, so the upload folder holds one file per round; the wait for the batch is needed, as an
// import during a batch is refused.
TEST_F(UploadRoutes, KubiosFilesNamedLikeMarkersOrLogpowerFilesStillGetTheirReport) {
    struct Case {
        const char* fname;
        const char* stored;
        const char* folder;
    };
    for (const Case& c : {Case{"S1_markers.csv", "S1_markers_kubios.csv", "S1_markers_export"},
                          Case{"P_ZQW_logpower.txt", "P_ZQW_logpower_kubios.csv", "P_ZQW_logpower_export"},
                          Case{"S1_Markers.CSV", "S1_Markers_kubios.csv", "S1_Markers_export"}}) {
        EXPECT_EQ(post(std::string("/import?fname=") + c.fname, kubios_export(150)),
                  "{\"ok\":true,\"kubios\":true,\"beats\":150}")
            << c.fname;
        EXPECT_EQ(files_below(data + "/_upload_tmp"), std::set<std::string>{c.stored}) << c.fname;
        const std::string done = final_batch_status();
        EXPECT_NE(done.find("\"result\":{\"reports\":1}"), std::string::npos) << c.fname << ": " << done;
        EXPECT_TRUE(stdfs::exists(data + "/exports/" + c.folder)) << c.fname;
    }
}

TEST_F(UploadRoutes, BatchRunNamesReportsAndRefusesWhileABatchRuns) {
    EXPECT_EQ(get("/batch_status"), "{\"status\":\"idle\",\"total\":0,\"done\":0,\"msg\":\"\"}");
    get("/batch_new");
    // The folder directly above a file names the person: Ann and Bob each get their own export,
    // and "Study" plays no part. The second path uses backslashes and must be split in the same
    // way.
    post("/batch_upload?rel=" + enc("Study/Ann/one.txt"), sample_minute(1));
    post("/batch_upload?rel=" + enc("Study\\Bob\\two.txt"), sample_minute(2));
    EXPECT_EQ(get("/batch_run?mode=batch&batchname=ignored"), "{\"ok\":true}");
    std::string done = final_batch_status();
    EXPECT_NE(done.find("\"total\":2,\"done\":2"), std::string::npos) << done;
    EXPECT_NE(done.find("\"result\":{\"reports\":2}"), std::string::npos) << done;
    EXPECT_TRUE(stdfs::exists(data + "/exports/Ann_export/Ann_ZQW_logpower.csv"));
    EXPECT_TRUE(stdfs::exists(data + "/exports/Bob_export/Bob_ZQW_logpower.csv"));

    // The report shows the name as typed; only the folder and file names
    // are made file-safe.
    EXPECT_EQ(get("/batch_run?mode=single&batchname=" + enc("J\xC3\xBCrgen M\xC3\xBCller") + "&patient=Pat"),
              "{\"ok\":true}");
    // The uploads stay in place after a batch, so this second run finds both files again and, in
    // single mode, joins them under one name; batchname wins over patient.
    final_batch_status();
    // Each ü is two bytes in UTF-8 and each byte becomes an underscore, as does the space, hence
    // the double underscores.
    const std::string person = data + "/exports/J__rgen_M__ller_export/J__rgen_M__ller";
    const std::string csv = read_text(person + "_ZQW_logpower.csv");
    EXPECT_EQ(csv.substr(0, csv.find('\r')), "cycle,one.txt,two.txt");
    EXPECT_FALSE(stdfs::exists(data + "/exports/Pat_export"));
    const auto page1 = zqw_test::run_command("pdftotext -f 1 -l 1 '" + person + "_report.pdf' - 2>&1");
    EXPECT_NE(page1.out.find("Name: J\xC3\xBCrgen M\xC3\xBCller\n"), std::string::npos) << page1.out;

    // Enough recordings to keep a batch busy while the next requests come.
    get("/batch_new");
    for (int i = 0; i < 6; ++i) post("/batch_upload?rel=P/r" + std::to_string(i) + ".txt", sample_minute(1 + i % 2));
    EXPECT_EQ(get("/batch_run?mode=single"), "{\"ok\":true}");
    EXPECT_EQ(get("/batch_run?mode=single&batchname=second"),
              "{\"ok\":false,\"reason\":\"A batch is already running.\"}");
    EXPECT_EQ(get("/batch_start?root=" + enc(data)), "{\"ok\":false,\"reason\":\"A batch is already running.\"}");
    EXPECT_EQ(status_field("/batch_status", "status"), "\"running\"");
    done = final_batch_status();
    EXPECT_NE(done.find("\"total\":6,\"done\":6"), std::string::npos) << done;
    // Without a batchname or patient a single run is stored under "import"; the refused run must
    // leave no folder.
    EXPECT_TRUE(stdfs::exists(data + "/exports/import_export/import_ZQW_logpower.csv"));
    EXPECT_FALSE(stdfs::exists(data + "/exports/second_export"));
}

TEST_F(UploadRoutes, BatchStartNeedsAFolder) {
    EXPECT_EQ(get("/batch_start"), "{\"ok\":false,\"reason\":\"No folder selected.\"}");
    EXPECT_EQ(get("/batch_start?root="), "{\"ok\":false,\"reason\":\"No folder selected.\"}");
    // A folder that does not exist is accepted at first; the result shows up in the final status
    // as no recordings found.
    EXPECT_EQ(get("/batch_start?root=" + enc(server.home() + "/none")), "{\"ok\":true}");
    EXPECT_EQ(final_batch_status(),
              "{\"status\":\"done\",\"total\":0,\"done\":0,\"msg\":\"No recordings (.txt raw ECG or .csv Kubios) found "
              "in that folder.\",\"result\":{\"reports\":0}}");
}

TEST_F(UploadRoutes, NothingTouchesTheUploadsWhileTheirBatchRuns) {
    get("/batch_new");
    // Whole recordings instead of one-minute cuts, so that the batch is still at work when the
    // requests below arrive.
    post("/batch_upload?rel=" + enc("Study/Ann/one.txt"), sample_text(1));
    post("/batch_upload?rel=" + enc("Study/Ann/two.txt"), sample_text(2));
    post("/batch_upload?rel=" + enc("Study/Bob/three.txt"), sample_text(1));
    const std::set<std::string> uploads = files_below(data + "/_upload_tmp");
    EXPECT_EQ(get("/batch_run?mode=batch"), "{\"ok\":true}");

    const std::string refusal = "{\"ok\":false,\"reason\":\"A batch is already running.\"}";
    EXPECT_EQ(get("/batch_new"), refusal);
    EXPECT_EQ(post("/batch_upload?rel=" + enc("Study/Cid/four.txt"), sample_minute(1)), refusal);
    EXPECT_EQ(get("/batch_run?mode=single&batchname=second"), refusal);
    EXPECT_EQ(post("/import?fname=Kim.csv", kubios_export(150)), refusal);
    // Had the batch ended early, the requests above would have been accepted; this check then
    // names the cause of their failures.
    EXPECT_EQ(status_field("/batch_status", "status"), "\"running\"") << "the batch ended before the requests";
    EXPECT_EQ(files_below(data + "/_upload_tmp"), uploads);

    // Three recordings but two reports, as Ann's two files share one.
    const std::string done = final_batch_status();
    EXPECT_NE(done.find("\"total\":3,\"done\":3"), std::string::npos) << done;
    EXPECT_NE(done.find("\"result\":{\"reports\":2}"), std::string::npos) << done;
    const std::string ann = read_text(data + "/exports/Ann_export/Ann_ZQW_logpower.csv");
    EXPECT_EQ(ann.substr(0, ann.find('\r')), "cycle,one.txt,two.txt");
    const std::string bob = read_text(data + "/exports/Bob_export/Bob_ZQW_logpower.csv");
    EXPECT_EQ(bob.substr(0, bob.find('\r')), "cycle,three.txt");
    EXPECT_TRUE(stdfs::exists(data + "/exports/Ann_export/Ann_report.pdf"));
    EXPECT_TRUE(stdfs::exists(data + "/exports/Bob_export/Bob_report.pdf"));
    // A CSV and a PDF for each of the two people; a leftover temporary file would raise the count.
    EXPECT_EQ(files_below(data + "/exports").size(), 4u);

    // Once the batch is over the same requests go through.
    EXPECT_EQ(post("/import?fname=Kim.csv", kubios_export(150)), "{\"ok\":true,\"kubios\":true,\"beats\":150}");
    // The import started a batch of its own, and "/batch_new" below would be refused while it
    // runs.
    final_batch_status();
    EXPECT_TRUE(stdfs::exists(data + "/exports/Kim_export/Kim_report.pdf"));
    EXPECT_EQ(get("/batch_new"), "{\"ok\":true}");
}

TEST_F(UploadRoutes, UploadsThatCannotBeStoredAnswerWithAReason) {
    get("/batch_new");
    // Stands in the way as a file where the last row needs a folder, and must survive unchanged.
    EXPECT_EQ(post("/batch_upload?rel=P/taken.txt", "1\n"), "{\"ok\":true}");
    std::string deep;
    // Each name is a single letter, so it is the length of the whole path that is refused.
    for (int i = 0; i < 2000; ++i) deep += "d/";
    struct Case {
        const char* why;
        std::string rel;
        std::string reason;
    };
    // The reasons are the system's own error texts. A 300-character name goes beyond the 255 bytes
    // common file systems allow for one name.
    const Case cases[] = {
        {"a 300-character name", "P/" + std::string(300, 'n') + ".txt", "File name too long"},
        {"2,000 nested folders", deep + "f.txt", "File name too long"},
        {"a parent that is a file", "P/taken.txt/f.txt", "Not a directory"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(post("/batch_upload?rel=" + enc(c.rel), "1\n"),
                  "{\"ok\":false,\"reason\":\"The file could not be stored: " + c.reason + ".\"}")
            << c.why;
    }
    // The failed stores leave no partial file, and the one in the way keeps its content.
    EXPECT_EQ(files_below(data + "/_upload_tmp"), std::set<std::string>{"P/taken.txt"});
    EXPECT_EQ(read_text(data + "/_upload_tmp/P/taken.txt"), "1\n");
}

TEST_F(UploadRoutes, MarkersFilesAreNotListedAsRecordings) {
    for (const char* name : {"S01_on5_off11_M40_20260101-101010.csv", "S01_on5_off11_M40_20260101-101010_markers.csv",
                             "imported_x_20260101-101010.csv", "old.txt"})
        zqw_test::write_text(data + "/recordings/" + name, "1\n");
    // The order is descending by byte value, and capitals rank below small letters, so "S01" comes
    // after "old" and "imported".
    EXPECT_EQ(get("/recordings"),
              "{\"saved\":[\"old.txt\",\"imported_x_20260101-101010.csv\",\"S01_on5_off11_M40_20260101-101010.csv\"],"
              "\"samples\":[\"Sample 2.txt\",\"Sample 1.txt\"]}");
}

}  // namespace
