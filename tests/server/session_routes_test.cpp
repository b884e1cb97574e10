// The session routes against the running program: replays, the ECG window,
// markers, seeks, the refusals of "/start_replay" and "/start_live", saving,
// the recording lists and the event stream read by a real SSE client.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "program_test.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using zqw_test::http_get;
using zqw_test::HttpReply;
using zqw_test::run_python;
using zqw_test::ServerProcess;

// One value of a JSON object as compact JSON text, read by Python's parser.
std::string json_value(const std::string& json, const std::string& key) {
    // The key is pasted between single quotes into the Python source, so it must hold no quote or
    // backslash; the JSON travels on standard input and needs no escaping. A string value keeps
    // its JSON quotes, and ensure_ascii=False leaves characters such as the long dash unescaped.
    // Expected values are written in that form.
    auto r = run_python(
        "import json,sys\n"
        "d=json.loads(sys.stdin.read())\n"
        "print(json.dumps(d[" + std::string("'") + key + "'], separators=(',',':'), ensure_ascii=False), end='')\n",
        json);
    // Invalid JSON or a missing key makes Python exit with an error; the placeholder then shows
    // the whole reply in the failed comparison.
    return r.exit_code == 0 ? r.out : "<no value: " + json + ">";
}

std::string status_value(int port, const std::string& key) { return json_value(http_get(port, "/status").body, key); }

struct Program : zqw_test::ProgramTest {
    std::string data_dir() const { return server.home() + "/Documents/ZQW-Live"; }
    std::vector<long> sample_file(const std::string& name) {
        std::vector<long> v;
        for (const std::string& line : split(zqw_test::read_text(data_dir() + "/sample_data/" + name)))
            if (!line.empty()) v.push_back(std::stol(line));
        return v;
    }
    // Text after the last newline counts as a line only when it is not empty: "1\n2\n" and "1\n2"
    // both give two lines, and an empty text gives none.
    static std::vector<std::string> split(const std::string& text) {
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(text.substr(start, nl - start));
        if (start < text.size()) lines.push_back(text.substr(start));
        return lines;
    }
    // A replay whose clock barely moves, so seeks put the position exactly.
    void frozen_replay(const std::string& file = "Sample%201.txt") {
        // In a whole minute of test time the position moves by 60 billionths of a second, far less
        // than one sample. Callers pass the file name percent-encoded. A failing ASSERT leaves
        // this helper but not the calling test.
        ASSERT_EQ(http_get(port, "/start_replay?file=" + file + "&speed=1e-9").body, "{\"ok\":true}");
    }
};

// Speed 8 takes the 257.2 s recording through in about 32 s, well inside the 120 s limit. The
// snapshot gives elapsed in tenths of a second, so it can be off by 0.05 s or 6.5 samples; the
// script therefore looks for the window's end up to 8 samples either side of the position it
// computes.
TEST_F(Program, ReplayOfSampleOneAtSpeedEight) {
    // Polls "/status" every 100 ms for the whole replay and checks what the
    // page relies on; prints the failures, or "ok".
    auto r = run_python(R"PY(
import json, sys, time, urllib.request
port, samples_path = sys.stdin.read().split('\n')[:2]
samples = [float(l) for l in open(samples_path) if l.strip()]
base = 'http://127.0.0.1:%s' % port
def get(path):
    with urllib.request.urlopen(base + path, timeout=30) as f:
        return f.read().decode('utf-8')
assert get('/start_replay?file=Sample%201.txt&speed=8') == '{"ok":true}'
problems, seen, last_frac = [], [], 0.0
first_hr = first_zqw = None
deadline = time.time() + 120
while time.time() < deadline:
    s = json.loads(get('/status'))
    seen.append(s)
    if s['frac'] < last_frac: problems.append('frac went back from %s to %s' % (last_frac, s['frac']))
    last_frac = s['frac']
    if s['hr'] is not None and first_hr is None: first_hr = s['elapsed']
    if s['zqw'] is not None and first_zqw is None: first_zqw = s['elapsed']
    if s['hr'] is not None and s['elapsed'] < 3: problems.append('hr before 3 s: %s' % s['elapsed'])
    if s['zqw'] is not None and s['elapsed'] < 32: problems.append('zqw before two cycles: %s' % s['elapsed'])
    ecg = s['ecg']
    pos = round(s['elapsed'] * 130)
    if len(ecg) > 780: problems.append('ecg window of %d values' % len(ecg))
    # The window is the recording's samples just before the position.
    ends = [p for p in range(max(0, pos - 8), min(len(samples), pos + 8) + 1)
            if len(ecg) == min(780, p) and ecg == samples[p - len(ecg):p]]
    if not ends: problems.append('ecg window does not end at the position near %d' % pos)
    if not s['running']: break
    time.sleep(0.1)
final = seen[-1]
if final['running']: problems.append('still running after 120 s')
if final['frac'] != 1: problems.append('final frac %s' % final['frac'])
if final['elapsed'] != final['total']: problems.append('elapsed %s of %s' % (final['elapsed'], final['total']))
if first_hr is None or first_hr > 15: problems.append('hr first seen at %s' % first_hr)
if first_zqw is None or first_zqw > 45: problems.append('zqw first seen at %s' % first_zqw)
hs, zs = final['hr_series'], final['zqw_series']
if not hs or len(hs) != len(zs) or len(hs) > 2402: problems.append('series of %d and %d points' % (len(hs), len(zs)))
elif hs[-1]['x'] < final['total'] - 0.5: problems.append('final series end at %s of %s' % (hs[-1]['x'], final['total']))
if final['hr'] is None or not (40 < final['hr'] < 120): problems.append('final hr %s' % final['hr'])
print('\n'.join(problems) if problems else 'ok', end='')
)PY",
                        std::to_string(port) + "\n" + data_dir() + "/sample_data/Sample 1.txt\n");
    EXPECT_EQ(r.out, "ok");
    EXPECT_EQ(status_value(port, "running"), "false");
}

TEST_F(Program, EcgWindowEndsAtTheSeekPosition) {
    std::vector<long> samples = sample_file("Sample 1.txt");
    ASSERT_GT(samples.size(), 1000u);
    frozen_replay();
    // The fractions pick three window shapes out of 33434 samples: position 16717 fills all 780
    // values, position 33 gives a short window, and 0 gives the empty list. They fall, so the
    // later seeks also go backwards.
    for (double frac : {0.5, 0.001, 0.0}) {
        ASSERT_EQ(http_get(port, "/seek?frac=" + std::to_string(frac)).body, "{\"ok\":true}");
        // Goes from samples to seconds and back before dropping the fraction: 0.001 gives 33.434,
        // so position 33. At 0.5 the exact product is 16717, and grouping the factors differently
        // could round to just below it and truncate to 16716.
        size_t pos = static_cast<size_t>(static_cast<double>(samples.size()) / 130.0 * frac * 130.0);
        std::string expected = "[";
        // The comparison before the subtraction keeps the unsigned start from wrapping round when
        // fewer than 780 samples precede the position; 16717 starts at 15937. A text longer than
        // the opening bracket already holds a value, so a comma is due.
        for (size_t i = pos > 780 ? pos - 780 : 0; i < pos; ++i) expected += (expected.size() > 1 ? "," : "") + std::to_string(samples[i]);
        EXPECT_EQ(status_value(port, "ecg"), expected + "]") << frac;
    }
}

TEST_F(Program, MarkerRules) {
    EXPECT_EQ(http_get(port, "/mark?key=1").body, "{\"ok\":false}") << "no session runs";
    frozen_replay();
    http_get(port, "/seek?frac=0.1");
    // The rows run top to bottom on one session and lean on each other: the refusal of key 2 needs
    // the marker set just before it, and the seeks between rows give the next mark a new index. A
    // row moved or added can change the replies of those after it.
    struct Case {
        const char* query;
        const char* reply;
        const char* why;
    } cases[] = {
        {"/mark?key=9.9", "{\"ok\":true}", "9.9 stores key 9"},
        {"/mark?key=2", "{\"ok\":false}", "same sample index as the last marker"},
        {"/seek?frac=0.2", "{\"ok\":true}", "move on"},
        {"/mark?key=3,5", "{\"ok\":true}", "a comma counts as the decimal point"},
        {"/mark?key=10", "{\"ok\":false}", "keys end at 9"},
        {"/seek?frac=0.3", "{\"ok\":true}", "move on"},
        {"/mark?key=0.5", "{\"ok\":false}", "keys start at 1"},
        {"/mark?key=nan", "{\"ok\":false}", "not a number"},
        {"/mark", "{\"ok\":false}", "no key"},
        {"/seek?frac=0.1", "{\"ok\":true}", "back to the first marker's index"},
        {"/mark?key=1", "{\"ok\":true}", "only the last marker is compared"},
    };
    // Three marks are accepted, and the list below keeps them in the order they were set, not by
    // time: 3343/130 is 25.7 s, 6686/130 is 51.4 s, then 25.7 s again. "3,5" is kept as key 3.
    for (const Case& c : cases) EXPECT_EQ(http_get(port, c.query).body, c.reply) << c.why;
    // Positions 3343 (frac 0.1) and 6686 (frac 0.2) of 33434 samples.
    EXPECT_EQ(status_value(port, "markers"), "[{\"t\":25.7,\"k\":9},{\"t\":51.4,\"k\":3},{\"t\":25.7,\"k\":1}]");
    http_get(port, "/stop");
    EXPECT_EQ(http_get(port, "/mark?key=4").body, "{\"ok\":false}") << "a stopped session takes no markers";
}

TEST_F(Program, SeekCases) {
    EXPECT_EQ(http_get(port, "/seek?frac=0.5").body, "{\"ok\":true}");
    EXPECT_EQ(status_value(port, "mode"), "\"idle\"") << "seeking in idle changes nothing";
    frozen_replay();
    // Fractions apply to the total of 257.2 s: 0.5 gives 128.6, and "0,25", its comma read as a
    // decimal point, gives 64.3. Negative, unreadable and empty values fall to 0. The row 1.7 must
    // stay last, because the wait below depends on the position resting at the end.
    struct Case {
        const char* frac;
        const char* elapsed;
    } cases[] = {
        {"0.5", "128.6"}, {"-0.3", "0"}, {"nan", "0"}, {"0,25", "64.3"}, {"", "0"}, {"1.7", "257.2"},
    };
    for (const Case& c : cases) {
        http_get(port, std::string("/seek?frac=") + c.frac);
        EXPECT_EQ(status_value(port, "elapsed"), c.elapsed) << c.frac;
    }
    // The seek past the end lets the worker end the replay; a later seek
    // moves the position without playing again.
    for (int i = 0; i < 6000 && status_value(port, "running") == "true"; ++i) usleep(20000);
    // The wait above gives up after 6000 rounds of 20 ms plus the requests, so a replay that does
    // not end fails here instead of hanging.
    EXPECT_EQ(status_value(port, "running"), "false");
    http_get(port, "/seek?frac=0.5");
    // Leaves the worker a tenth of a second in which a wrongly resumed replay would show up as
    // running.
    usleep(100000);
    std::string s = http_get(port, "/status").body;
    EXPECT_EQ(json_value(s, "elapsed"), "128.6");
    EXPECT_EQ(json_value(s, "frac"), "0.5");
    EXPECT_EQ(json_value(s, "running"), "false");
}

TEST_F(Program, StartReplayRefusesAnythingButAPlainFileName) {
    // Real files wait at places the refused names point to: one in a sub-folder and one just
    // outside the sample folder. A 404 for them thus comes from the name being refused and not
    // from a file that is missing.
    fs::create_directories(data_dir() + "/sample_data/sub");
    zqw_test::write_text(data_dir() + "/sample_data/sub/inner.txt", "1\n2\n3\n");
    zqw_test::write_text(data_dir() + "/outside.txt", "1\n2\n3\n");
    // A different sample plays while the refusals are tried, so a replay of Sample 1 started by
    // mistake would change the label; the position set by the seek would likewise be lost by a
    // restart.
    frozen_replay("Sample%202.txt");
    http_get(port, "/seek?frac=0.25");
    const char* refused[] = {
        "/start_replay",                                      // no file at all
        "/start_replay?file=",                                // empty name
        "/start_replay?file=missing.txt",                     // not there
        "/start_replay?dir=saved&file=Sample%201.txt",        // the recordings folder has no such file
        "/start_replay?file=..",                              // the parent folder
        "/start_replay?file=.",                               // the folder itself
        "/start_replay?file=sub",                             // a sub-folder
        "/start_replay?file=sub/inner.txt",                   // into a sub-folder
        "/start_replay?file=../outside.txt",                  // out of the folder
        "/start_replay?file=..%5Coutside.txt",                // backslash form
        "/start_replay?file=%2Fetc%2Fhostname",               // an absolute path
        "/start_replay?dir=saved&file=../sample_data/Sample%201.txt",
        "/start_replay?file=Sample%201.txt%00.bak",           // a NUL would cut the name short
    };
    for (const char* target : refused) {
        HttpReply r = http_get(port, target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, "{\"error\":\"file not found\"}") << target;
    }
    // The running session went on untouched.
    std::string s = http_get(port, "/status").body;
    EXPECT_EQ(json_value(s, "source_label"), "\"Sample 2.txt\"");
    EXPECT_EQ(json_value(s, "running"), "true");
    EXPECT_EQ(json_value(s, "frac"), "0.25");

    // Without "dir", and with any "dir" but saved, the sample folder is used.
    for (const char* target : {"/start_replay?file=Sample%201.txt", "/start_replay?dir=other&file=Sample%201.txt"}) {
        EXPECT_EQ(http_get(port, target).body, "{\"ok\":true}") << target;
        EXPECT_EQ(status_value(port, "source_label"), "\"Sample 1.txt\"") << target;
    }
}

TEST_F(Program, StartLiveNeedsAnAddress) {
    // A device name alone is not enough, and an empty address counts like a missing one. The mode
    // is read afterwards to see that no half-started session stays behind.
    for (const char* target : {"/start_live", "/start_live?address=", "/start_live?device=H10"}) {
        HttpReply r = http_get(port, target);
        EXPECT_EQ(r.status, 400) << target;
        EXPECT_EQ(r.body, "{\"error\":\"no address\"}") << target;
    }
    EXPECT_EQ(status_value(port, "mode"), "\"idle\"");
    // The device name is percent-decoded and forms the end of the label, while indur=4 shows its
    // effect in cycle_seconds, expected at 15.
    EXPECT_EQ(http_get(port, "/start_live?address=A0:B1:C2:D3:E4:F5&device=H10%20X&indur=4").body, "{\"ok\":true}");
    std::string s = http_get(port, "/status").body;
    EXPECT_EQ(json_value(s, "mode"), "\"live\"");
    EXPECT_EQ(json_value(s, "running"), "true");
    EXPECT_EQ(json_value(s, "source_label"), "\"Live — H10 X\"");
    EXPECT_EQ(json_value(s, "cycle_seconds"), "15");
    EXPECT_EQ(http_get(port, "/stop").body, "{\"ok\":true}");
    s = http_get(port, "/status").body;
    EXPECT_EQ(json_value(s, "mode"), "\"live\"") << "a stop keeps the mode";
    EXPECT_EQ(json_value(s, "running"), "false");
}

TEST_F(Program, SaveNeedsOneSecondThenReplaysFromTheRecordings) {
    frozen_replay();
    EXPECT_EQ(http_get(port, "/save").body, "{\"ok\":false,\"error\":\"Nothing recorded to save yet.\"}");
    http_get(port, "/seek?frac=0.01");  // 334 samples played
    std::string reply = http_get(port, "/save").body;
    // The value keeps its JSON quotes, so it can be compared with saved_as as it is; an empty name
    // would be just the two quotes, hence the size check.
    std::string file = json_value(reply, "file");
    ASSERT_GT(file.size(), 2u) << reply;
    EXPECT_EQ(json_value(reply, "count"), "334");
    EXPECT_EQ(json_value(reply, "ok"), "true");
    EXPECT_EQ(status_value(port, "saved_as"), file);
    // Drops the surrounding quotes to get the bare name for the URL. It is put there without
    // percent-encoding, so this relies on stored names having no characters that need it.
    std::string name = file.substr(1, file.size() - 2);
    EXPECT_EQ(json_value(http_get(port, "/recordings").body, "saved"), "[\"" + name + "\"]");

    HttpReply again = http_get(port, "/start_replay?dir=saved&file=" + name + "&speed=1e-9");
    EXPECT_EQ(again.body, "{\"ok\":true}");
    std::string s = http_get(port, "/status").body;
    EXPECT_EQ(json_value(s, "source_label"), "\"" + name + "\"");
    EXPECT_EQ(json_value(s, "total"), "2.6");  // 334 / 130
    EXPECT_EQ(json_value(s, "saved_as"), "null") << "a new session has saved nothing yet";
}

TEST_F(Program, RecordingsAreListedNewestNameFirst) {
    std::string rec = data_dir() + "/recordings/";
    // Two of these names are recordings; the others are a markers file, a foreign extension and an
    // extension in capitals. The folder x.csv below would lead the descending list if folders were
    // taken.
    for (const char* name : {"b.csv", "a.txt", "a_markers.csv", "notes.doc", "A.CSV"}) zqw_test::write_text(rec + name, "1\n");
    fs::create_directories(rec + "x.csv");
    EXPECT_EQ(http_get(port, "/recordings").body,
              "{\"saved\":[\"b.csv\",\"a.txt\"],\"samples\":[\"Sample 2.txt\",\"Sample 1.txt\"]}")
        << "a markers file is not a recording";
}

TEST_F(Program, BluetoothRoutesAnswerInTheirShape) {
    std::string available = http_get(port, "/bt_available").body;
    EXPECT_TRUE(available == "{\"available\":false}" || available == "{\"available\":true}") << available;
}

// The pairs hook hands the script each object as a list of pairs, so the comparison with the key
// list covers order and repeated keys as well, which a dictionary would hide. A new, renamed or
// moved snapshot field needs the same change in that list.
TEST_F(Program, EventStreamReadByAnSseClient) {
    // A real client: urllib reads the stream line by line for two seconds
    // while a replay runs, and every event must be one whole snapshot.
    auto r = run_python(R"PY(
import json, sys, time, urllib.request
port = sys.stdin.read().strip()
base = 'http://127.0.0.1:%s' % port
urllib.request.urlopen(base + '/start_replay?file=Sample%201.txt&speed=4', timeout=30).read()
keys = ["mode","running","name_id","source_label","bt_status","elapsed","total","frac","cycles_done",
        "cycles_target","hr","zqw","rr_count","ecg","hr_series","zqw_series","indur","outdur","cycle_seconds",
        "expected_freq","sex","age","tfr_status","saved_as","export_status","markers","app_version"]
problems, events, elapsed = [], 0, []
stream = urllib.request.urlopen(base + '/stream', timeout=30)
if stream.headers.get('Content-Type') != 'text/event-stream': problems.append('type %s' % stream.headers.get('Content-Type'))
end = time.time() + 2
while time.time() < end:
    line = stream.readline().decode('utf-8')
    if not line.startswith('data: '):
        if line != '\n': problems.append('unexpected line %r' % line[:40])
        continue
    d = json.loads(line[6:], object_pairs_hook=lambda pairs: pairs)
    if [k for k, _ in d] != keys: problems.append('keys %s' % [k for k, _ in d])
    d = dict(d)
    if d['app_version'] != '1.0.0': problems.append('version %s' % d['app_version'])
    elapsed.append(d['elapsed'])
    events += 1
stream.close()
if events < 10: problems.append('only %d events in 2 s' % events)
if elapsed != sorted(elapsed) or elapsed[-1] <= elapsed[0]: problems.append('elapsed does not advance: %s' % elapsed)
print('\n'.join(problems) if problems else 'ok', end='')
)PY",
                        std::to_string(port));
    EXPECT_EQ(r.out, "ok");
    // The snapshot's version text is the one the banner prints.
    std::string banner = server.output();
    // The version sits between the two texts; 13 is the length of the first, its trailing space
    // included. With the texts found at 0 and 18, the substring is 18 - 13 = 5 characters long, as
    // "1.0.0" is.
    size_t from = banner.find("Zequavi Live "), to = banner.find(" is running");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << banner;
    EXPECT_EQ(status_value(port, "app_version"), "\"" + banner.substr(from + 13, to - from - 13) + "\"");
}

// Starts its own process instead of using the fixture, because ZQW_BLE=sim must be in the
// environment when the server starts.
TEST(LiveSessionRoutes, SimulatedStrapFeedsTheSessionUntilTheStop) {
    ServerProcess server({}, {"ZQW_BLE=sim"});
    ASSERT_TRUE(server.wait_ready()) << server.errors();
    const int port = server.port();
    // The script marks once, after more than one second has been received. After the stop it
    // compares snapshots 0.3 s apart, up to 400 times, until the trace rests; elapsed must then
    // still equal its value at the stop. The doubled percent sign is Python's formatting escape,
    // so the server receives %20.
    auto r = run_python(R"PY(
import json, sys, time, urllib.request
base = 'http://127.0.0.1:%s' % sys.stdin.read().strip()
def get(path):
    with urllib.request.urlopen(base + path, timeout=30) as f:
        return f.read().decode('utf-8')
def status(): return json.loads(get('/status'))
problems = []
scan = json.loads(get('/scan'))
straps = [d['address'] for d in scan.get('devices', []) if 'H10' in d['name']]
if not straps: problems.append('no strap in %s' % scan)
else:
    assert get('/start_live?address=%s&device=Chest%%20strap' % straps[0]) == '{"ok":true}'
    s = status()
    if s['source_label'] != 'Live — Chest strap': problems.append('label %r' % s['source_label'])
    if s['total'] != 256: problems.append('total %s' % s['total'])
    deadline, marked = time.time() + 120, None
    while time.time() < deadline:
        s = status()
        received = round(s['elapsed'] * 130)
        if len(s['ecg']) > min(780, received): problems.append('window of %d with %d received' % (len(s['ecg']), received))
        if marked is None and s['elapsed'] > 1: marked = get('/mark?key=4')
        if s['hr'] is not None and s['elapsed'] > 7: break
        time.sleep(0.2)
    if marked != '{"ok":true}': problems.append('mark during a live session: %s' % marked)
    if s['hr'] is None: problems.append('no heart rate after %s s' % s['elapsed'])
    if not s['running']: problems.append('not running')
    get('/stop')
    time.sleep(0.3)
    a = status()
    received_at_stop = a['elapsed']
    # The window end follows the clock 0.4 s behind and rests at what was
    # received; once there, the trace stops moving.
    for _ in range(400):
        time.sleep(0.3)
        b = status()
        if a['ecg'] == b['ecg']: break
        a = b
    if a['running'] or a['mode'] != 'live': problems.append('after stop: %s %s' % (a['mode'], a['running']))
    if b['elapsed'] != received_at_stop or a['ecg'] != b['ecg']:
        problems.append('samples after the stop: %s then %s' % (received_at_stop, b['elapsed']))
    if len(a['ecg']) != min(780, round(a['elapsed'] * 130)): problems.append('stopped window %d' % len(a['ecg']))
    if [m['k'] for m in a['markers']] != [4]: problems.append('markers %s' % a['markers'])
print('\n'.join(problems) if problems else 'ok', end='')
)PY",
                        std::to_string(port));
    EXPECT_EQ(r.out, "ok");
    // A sanitizer report goes to the error output and need not change any reply, so it is searched
    // for separately.
    EXPECT_EQ(server.errors().find("Sanitizer"), std::string::npos) << server.errors();
}

}  // namespace
