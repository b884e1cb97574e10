// Markers CSV, markers file names, marker texts, file-safe names, export
// folders, time stamps and the lenient number reader.
#include "engine/markers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <thread>

#include "test_support.h"

using zqw_test::TempDir;

namespace {

// Compares key and sample index pairwise, so the order counts as well. The size test comes first
// and keeps `b[i]` inside its vector.
bool same(const std::vector<Marker>& a, const std::vector<Marker>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].key != b[i].key || a[i].sample_index != b[i].sample_index) return false;
    return true;
}

// A `Marker` lists the sample index first and the key second, while a CSV row starts with the key.
// The pair {1234, 3} thus becomes "3,1234", followed by 1234 / 130 = 9.492 s.
TEST(MarkersCsv, TextAndRoundTrip) {
    EXPECT_EQ(markers_csv({}), "marker,sample_index,seconds\n");
    EXPECT_EQ(markers_csv({{1234, 3}}), "marker,sample_index,seconds\n3,1234,9.492\n");
    // Rows keep the order of the list. Writing does not sort them by time.
    EXPECT_EQ(markers_csv({{130, 1}, {0, 9}, {65, 2}}),
              "marker,sample_index,seconds\n1,130,1.000\n9,0,0.000\n2,65,0.500\n");

    // The round trip covers the largest 32-bit index, index 0 and a key used twice.
    std::vector<Marker> markers = {{1625, 3}, {0, 9}, {2147483647, 1}, {130, 3}};
    EXPECT_TRUE(same(parse_markers(markers_csv(markers)), markers));
}

// A line that does not fit is dropped by itself and the others still count; the header goes the
// same way. An index of 2147483648, one more than 32 bits hold, gives no marker instead of a
// wrapped, negative one.
TEST(ParseMarkers, LineTable) {
    struct Case {
        const char* why;
        std::string text;
        std::vector<Marker> markers;
    };
    const Case cases[] = {
        {"header and CR LF lines", "marker,sample_index,seconds\r\n1,130,1.000\r\n9,0,0.000\r\n", {{130, 1}, {0, 9}}},
        {"keys out of 1..9 and negative index", "0,5\n10,5\n2,-1\n", {}},
        {"space before the comma", "1 ,5\n", {}},
        {"white space before the numbers", " 4, 7\n", {{7, 4}}},
        {"seconds column ignored", "5,260,99.9\n5,261\n", {{260, 5}, {261, 5}}},
        {"blank lines and no final LF", "\n\n6,1", {{1, 6}}},
        {"index beyond 32 bits", "1,2147483648\n", {}},
    };
    for (const Case& c : cases) EXPECT_TRUE(same(parse_markers(c.text), c.markers)) << c.why;
}

// A trailing "_ECG.txt" is replaced once, which keeps the first ECG of "ECG_ECG.txt". Otherwise
// the last extension of the file name goes, and a dot in a folder name, as in "a/b.c/rec", is no
// extension.
TEST(MarkersPathFor, NameTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"recordings/S01_on5_off11_F40_T.csv", "recordings/S01_on5_off11_F40_T_markers.csv"},
        {"S01_export/S01_ECG.txt", "S01_export/S01_markers.csv"},
        {"a/b.c/rec", "a/b.c/rec_markers.csv"},
        {"x/ECG_ECG.txt", "x/ECG_markers.csv"},
        {"x/_ECG.txt", "x/_markers.csv"},
        {"x/r.tar.gz", "x/r.tar_markers.csv"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(markers_path_for(in), out) << in;
}

// A cycle of 16 s has 16 × 130 = 2080 samples. Cycle 0 holds the indexes 0 to 2079 and cycle 1
// holds 2080 to 4159, so a marker on the border belongs to the later cycle alone.
TEST(MarkersInCycle, BoundsAreHalfOpen) {
    std::vector<Marker> m = {{2079, 2}, {2080, 5}, {100, 7}, {4159, 8}};
    // The keys come in list order, not in time order: key 2 at 2079 stands before key 7 at 100.
    EXPECT_EQ(markers_in_cycle(m, 0, 16.0), "2 7");
    EXPECT_EQ(markers_in_cycle(m, 1, 16.0), "5 8");
    EXPECT_EQ(markers_in_cycle(m, 2, 16.0), "");
    EXPECT_EQ(markers_in_cycle({}, 0, 16.0), "");
}

// Times are shown with one decimal: 1625 / 130 = 12.5 s and 13 / 130 = 0.1 s.
TEST(MarkersSummary, EntriesAndEllipsis) {
    EXPECT_EQ(markers_summary({}), "none");
    EXPECT_EQ(markers_summary({{1625, 3}, {13, 1}}), "3 @ 12.5 s, 1 @ 0.1 s");
    // Twelve is the most the summary lists in full. One marker more adds the ellipsis instead of a
    // thirteenth entry.
    std::vector<Marker> twelve(12, Marker{130, 4});
    std::string s12 = markers_summary(twelve);
    EXPECT_EQ(s12.find("..."), std::string::npos);
    // Twelve entries of 9 characters and eleven separators of 2 make 130 characters, so none of
    // them was left out.
    EXPECT_EQ(s12.size(), 12 * std::string("4 @ 1.0 s").size() + 11 * 2);
    std::vector<Marker> thirteen = twelve;
    thirteen.push_back({260, 9});
    EXPECT_EQ(markers_summary(thirteen), s12 + ", ...");
}

// The limit counts bytes, but a UTF-8 character is kept or dropped whole. If a cut at the limit
// would split one, the name ends before it and may be up to three bytes shorter than the limit.
TEST(FileNamePart, LongNamesCutAtACharacterBoundary) {
    const size_t max = max_name_bytes_in_file_names;
    // The names are built from the engine's own constant, so the table still tests the border if
    // the limit changes.
    const std::string at_max(max, 'a'), one_short(max - 1, 'a'), two_short(max - 2, 'a');
    const struct {
        std::string name, want;
        const char* why;
    } cases[] = {
        {"S01", "S01", "short names unchanged"},
        {at_max, at_max, "exactly the limit"},
        {at_max + "b", at_max, "one byte over"},
        {std::string(400, 'x'), std::string(max, 'x'), "far over"},
        {one_short + "\xC3\xA9" + "z", one_short, "a two-byte character across the limit goes whole"},
        {two_short + "\xE2\x82\xAC" + "z", two_short, "a three-byte character across the limit"},
        {two_short + "\xC3\xA9" + "z", two_short + "\xC3\xA9", "a character that ends at the limit stays"},
        {one_short + "\xF0\x9F\x98\x80", one_short, "a four-byte character"},
        {std::string(max + 10, '\xB3'), std::string(max, '\xB3'), "no UTF-8: cut at the limit"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_name_part(c.name), c.want) << c.why;
}

// Markers at or past the end of the samples are dropped and the rest sorted by index. The sort
// must be stable: keys 4 and 2, both at index 40, stay in the order in which they were placed.
TEST(MarkersWithin, InsideTheSamplesInTimeOrder) {
    // Writes each marker as "key@index " with a space after it, which is why the expected texts
    // end in one.
    const auto keys = [](const std::vector<Marker>& m) {
        std::string out;
        for (const Marker& x : m) out += std::to_string(x.key) + "@" + std::to_string(x.sample_index) + " ";
        return out;
    };
    const struct {
        std::vector<Marker> markers;
        size_t samples;
        std::string want;
        const char* why;
    } cases[] = {
        {{}, 100, "", "no markers"},
        {{{50, 2}, {10, 1}}, 100, "1@10 2@50 ", "placed out of time order"},
        {{{99, 1}, {100, 2}, {5000, 3}}, 100, "1@99 ", "the last sample is inside, its end is not"},
        {{{40, 4}, {40, 2}, {10, 9}}, 100, "9@10 4@40 2@40 ", "equal indexes keep their placing order"},
        {{{0, 5}}, 0, "", "an empty recording holds none"},
    };
    for (const auto& c : cases) EXPECT_EQ(keys(markers_within(c.markers, c.samples)), c.want) << c.why;
}

// The onset is the index divided by 130. 1625 / 130 is exactly 12.5, so it can be compared without
// a tolerance.
TEST(MarkersToAnnotations, OnsetAndText) {
    std::vector<Annotation> a = markers_to_annotations({{1625, 3}, {130, 9}});
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].onset_s, 12.5);
    EXPECT_EQ(a[0].text, "3");
    EXPECT_EQ(a[1].onset_s, 1.0);
    EXPECT_EQ(a[1].text, "9");
    EXPECT_TRUE(markers_to_annotations({}).empty());
}

// Replacement works byte by byte, so the two bytes of the letter in "J\xC3\xBCrgen" give two
// underscores. Underscores at the ends are then removed while those inside stay, and a name with
// nothing left becomes "recording".
TEST(SanitizeName, NameTable) {
    const std::pair<const char*, const char*> cases[] = {
        {" Run  A/2 ", "Run__A_2"}, {"Sample 1.txt", "Sample_1.txt"}, {"***", "recording"},
        {"__a__", "a"},             {"", "recording"},                  {"..", ".."},
        {"J\xC3\xBCrgen", "J__rgen"}, {"a\\b:c", "a_b_c"},             {"-x-", "-x-"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_name(in), out) << in;
}

// `unique_export_dir` only finds a free name and creates nothing, so the test has to take each
// name itself before asking again. Numbering starts at 2, since the folder without a number is the
// first.
TEST(UniqueExportDir, FirstFreeNumber) {
    TempDir dir;
    const std::string base = dir.path();
    EXPECT_EQ(unique_export_dir(base, "S01"), base + "/S01_export");
    std::filesystem::create_directory(base + "/S01_export");
    EXPECT_EQ(unique_export_dir(base, "S01"), base + "/S01-2_export");
    zqw_test::write_text(base + "/S01-2_export", "a file takes the name too");
    EXPECT_EQ(unique_export_dir(base, "S01"), base + "/S01-3_export");
    // A base folder that does not exist holds no taken names, so the plain name is free.
    EXPECT_EQ(unique_export_dir(base + "/missing", "S01"), base + "/missing/S01_export");
}

// S_export and the numbers 2 to 998 are taken, which leaves 999 as the last name to give out. Once
// that is used up, both functions return an empty path.
TEST(UniqueExportDir, AllNamesTakenGivesNoFolder) {
    TempDir dir;
    const std::string base = dir.path();
    std::filesystem::create_directory(base + "/S_export");
    for (int n = 2; n <= 998; ++n) std::filesystem::create_directory(base + "/S-" + std::to_string(n) + "_export");
    EXPECT_EQ(unique_export_dir(base, "S"), base + "/S-999_export");
    EXPECT_EQ(create_unique_export_dir(base, "S"), base + "/S-999_export");
    EXPECT_TRUE(std::filesystem::is_directory(base + "/S-999_export"));

    EXPECT_EQ(unique_export_dir(base, "S"), "") << "an earlier export must not be overwritten";
    std::string error;
    EXPECT_EQ(create_unique_export_dir(base, "S", &error), "");
    EXPECT_EQ(error, "no free folder");
}

// Here "data" does not exist yet either, so both levels above the export folder have to be
// created.
TEST(CreateUniqueExportDir, CreatesParentsAndNumbers) {
    TempDir dir;
    const std::string base = dir.path() + "/data/exports";
    EXPECT_EQ(create_unique_export_dir(base, "S01"), base + "/S01_export");
    EXPECT_EQ(create_unique_export_dir(base, "S01"), base + "/S01-2_export");
    EXPECT_TRUE(std::filesystem::is_directory(base + "/S01-2_export"));

    // With a plain file as the base no number could help. The call must come back with an error
    // that differs from "no free folder".
    zqw_test::write_text(dir.file("plain"), "x");
    std::string error;
    EXPECT_EQ(create_unique_export_dir(dir.file("plain"), "S01", &error), "");
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

// Looking for a free name and then creating it leaves a gap in which another job can take that
// name. Eight threads use the same base folder at once to show that each call still gets a folder
// of its own.
TEST(CreateUniqueExportDir, RacingJobsNeverShareAFolder) {
    TempDir dir;
    constexpr int kJobs = 8, kRounds = 20;
    std::vector<std::vector<std::string>> got(kJobs);
    std::vector<std::thread> jobs;
    for (int j = 0; j < kJobs; ++j)
        jobs.emplace_back([&, j] {
            // Each thread appends only to its own list, and the outer vector already has its full
            // size, so no lock is needed.
            for (int r = 0; r < kRounds; ++r) got[j].push_back(create_unique_export_dir(dir.path(), "S01"));
        });
    for (auto& t : jobs) t.join();
    std::set<std::string> distinct;
    for (const auto& list : got)
        for (const std::string& path : list) {
            EXPECT_FALSE(path.empty());
            distinct.insert(path);
        }
    // The set drops duplicates, so two jobs given the same folder would make it smaller than 8 ×
    // 20 = 160.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kJobs * kRounds));
    EXPECT_TRUE(distinct.count(dir.path() + "/S01_export"));
    // The first folder has no number, so the 160th is S01-160. Finding it shows that the numbering
    // reached that far and no further folders were needed.
    EXPECT_TRUE(distinct.count(dir.path() + "/S01-160_export"));
}

// True when `s` has the form of `shape`, in which every '9' stands for a digit.
bool shaped_like(const std::string& s, const std::string& shape) {
    if (s.size() != shape.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        // Where the shape has no '9', the character itself must match, such as the dash between
        // date and time.
        bool ok = shape[i] == '9' ? (s[i] >= '0' && s[i] <= '9') : s[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}

TEST(Stamps, LocalTimeFormats) {
    EXPECT_TRUE(shaped_like(stamp_compact(), "99999999-999999")) << stamp_compact();
    EXPECT_TRUE(shaped_like(stamp_readable(), "9999-99-99 99:99")) << stamp_readable();
    std::tm tm = local_time(std::time(nullptr));
    // Room for four digits and the closing zero byte, with some to spare.
    char year[8];
    std::strftime(year, sizeof year, "%Y", &tm);
    EXPECT_EQ(stamp_compact().substr(0, 4), year);
}

// One comma can serve as the decimal point, so "1,5" is 1.5. "1,000.5" is read as 1.000 up to the
// second separator and gives 1. Values too large or too small for a double give the fallback, here
// -1.
TEST(ParseDoubleOr, InputTable) {
    struct Case {
        const char* text;
        double value;
    };
    const Case cases[] = {
        {"", -1},     {"abc", -1},    {"1e999", -1}, {"1e-400", -1},   {" 7", 7},   {"12abc", 12},
        {"1,5", 1.5}, {"1,000.5", 1}, {"-2.25", -2.25}, {"+3", 3},     {",5", 0.5}, {"\t8", 8},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_double_or(c.text, -1), c.value) << c.text;
    // NaN is not equal even to itself, so this case cannot go into the table, which compares with
    // `EXPECT_EQ`.
    EXPECT_TRUE(std::isnan(parse_double_or("nan", -1))) << "the C reader accepts NaN; callers test for it";
}

}  // namespace
