// What an import or an upload leaves on disk when writing fails: on a full
// disk, and when the program is killed in the middle of an import; and the
// clean-up of the temporary files such a kill leaves, at the next start.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/recording_readers.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zqw_test::http_get;
using zqw_test::http_request;
using zqw_test::read_text;
using zqw_test::ServerProcess;
using zqw_test::TempDir;
using zqw_test::write_text;

std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.insert(it->path().filename().string());
    return out;
}

bool is_temporary(const std::string& name) { return name.find(".csv.part") != std::string::npos; }

std::string post(int port, const std::string& target, const std::string& body) {
    return http_request(port, "POST", target, body).body;
}

// A raw ECG text of `n` integer samples, which the import writes back
// byte for byte.
std::string integer_ecg(size_t n) {
    std::string out;
    out.reserve(n * 6);
    for (size_t i = 0; i < n; ++i) out += std::to_string(static_cast<int>((i * 7919) % 4000) - 2000) + "\n";
    return out;
}

// A Kubios export of `beats` intervals of 0.8 s.
std::string kubios_export(int beats) {
    std::string out = "Kubios HRV\nRR INTERVAL DATA\n,Time,RR interval\n";
    for (int i = 0; i < beats; ++i) out += "," + std::to_string(i * 0.8) + ",0.800\n";
    return out;
}

// The data folder on a small tmpfs in a mount namespace of this test alone
// (the server inherits it), or, where mounting is not allowed, a file-size
// limit that the server inherits. Either way writing a large file fails as
// on a full disk.
struct FullDisk {
    std::string how;
    std::string filler;
    std::string mount_point;

    ~FullDisk() {
        if (!mount_point.empty()) umount2(mount_point.c_str(), MNT_DETACH);
    }

    // Called before the server starts.
    void prepare(const std::string& folder) {
        fs::create_directories(folder);
        if (unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=2m") == 0) {
            how = "full tmpfs";
            mount_point = folder;
            filler = folder + "/filler";
            return;
        }
        how = "file-size limit";
        std::signal(SIGXFSZ, SIG_IGN);  // stays ignored in the server
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        saved = limit;
        limit.rlim_cur = 64 * 1024;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Called once the server runs: the disk is made full now, so that the
    // start-up's own files fit.
    void fill() {
        if (filler.empty()) {
            setrlimit(RLIMIT_FSIZE, &saved);  // the server keeps its limit
            return;
        }
        std::FILE* f = std::fopen(filler.c_str(), "wb");
        const std::string block(4096, 'x');
        while (f && std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
        }
        if (f) std::fclose(f);
    }
    bool can_free() const { return !filler.empty(); }
    void free_space() { fs::remove(filler); }

private:
    rlimit saved{};
};

TEST(ImportFiles, FullDiskLeavesNothingBehindAndSaysSo) {
    TempDir dir;
    const std::string data = dir.file("data");
    FullDisk disk;
    disk.prepare(data);
    ServerProcess server({}, {"ZQW_DATA=" + data});
    ASSERT_TRUE(server.wait_ready()) << server.errors();
    disk.fill();
    const int port = server.port();
    SCOPED_TRACE(disk.how);

    const std::string ecg = integer_ecg(60000);  // about 300 kB, past the file-size limit too
    EXPECT_EQ(post(port, "/import?fname=big.txt", ecg),
              "{\"ok\":false,\"note\":\"The imported recording could not be saved.\"}");
    EXPECT_EQ(post(port, "/import?fname=k.csv", kubios_export(5000)),
              "{\"ok\":false,\"note\":\"The Kubios file could not be stored for its report.\"}");
    const std::string upload = post(port, "/batch_upload?rel=P/big.txt", ecg);
    EXPECT_TRUE(upload == "{\"ok\":false,\"reason\":\"The file could not be stored: No space left on device.\"}" ||
                upload == "{\"ok\":false,\"reason\":\"The file could not be stored: File too large.\"}")
        << upload;

    EXPECT_EQ(names_in(data + "/recordings"), std::set<std::string>{});
    std::set<std::string> uploads;
    for (const auto& e : fs::recursive_directory_iterator(data + "/_upload_tmp"))
        if (e.is_regular_file()) uploads.insert(e.path().string());
    EXPECT_TRUE(uploads.empty()) << *uploads.begin();
    EXPECT_EQ(http_get(port, "/recordings").body.find("\"saved\":[]"), 1u);
    EXPECT_NE(http_get(port, "/status").body.find("\"mode\":\"idle\""), std::string::npos);
    EXPECT_EQ(http_get(port, "/batch_status").body, "{\"status\":\"idle\",\"total\":0,\"done\":0,\"msg\":\"\"}");

    if (!disk.can_free()) return;
    disk.free_space();
    const std::string reply = post(port, "/import?fname=big.txt", ecg);
    ASSERT_EQ(reply.rfind("{\"ok\":true,\"file\":\"imported_big_", 0), 0u) << reply;
    const std::string file = reply.substr(19, reply.size() - 21);
    EXPECT_EQ(read_text(data + "/recordings/" + file), ecg);
    EXPECT_EQ(names_in(data + "/recordings"), std::set<std::string>{file});
}

TEST(ImportFiles, KillDuringAnImportLeavesNoTruncatedRecording) {
    TempDir home;
    const std::string recordings = home.path() + "/Documents/ZQW-Live/recordings";
    const std::string ecg = integer_ecg(1500000);  // about 8 MB
    // The program's rename into place never returns: the import stops with
    // its temporary file written, where a kill can meet it every time.
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + ZQW_HOLD_IMPORT_RENAME};
#if defined(__SANITIZE_ADDRESS__)
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
#endif
    std::optional<ServerProcess> server(std::in_place, std::vector<std::string>{}, env, home.path());
    ASSERT_TRUE(server->wait_ready()) << server->errors();
    std::thread client([port = server->port(), &ecg] { post(port, "/import?fname=big.txt", ecg); });
    std::string temporary;
    const auto end = std::chrono::steady_clock::now() + 600s;
    while (temporary.empty() && std::chrono::steady_clock::now() < end) {
        for (const std::string& n : names_in(recordings)) {
            std::error_code ec;
            if (is_temporary(n) && fs::file_size(recordings + "/" + n, ec) == ecg.size()) temporary = n;
        }
        std::this_thread::sleep_for(10ms);
    }
    server.reset();  // SIGKILL
    client.join();
    ASSERT_FALSE(temporary.empty()) << "the import never wrote its whole temporary file";
    EXPECT_EQ(names_in(recordings), std::set<std::string>{temporary}) << "nothing under a recording's real name";

    // The next start removes the temporary once it is stale.
    fs::last_write_time(recordings + "/" + temporary, fs::file_time_type::clock::now() - 60s);
    ServerProcess next({}, {}, home.path());
    ASSERT_TRUE(next.wait_ready()) << next.errors();
    EXPECT_EQ(names_in(recordings), std::set<std::string>{});
    EXPECT_EQ(http_get(next.port(), "/recordings").body.find(".part"), std::string::npos);
}

TEST(ImportFiles, StartUpRemovesOnlyStaleTemporaries) {
    TempDir home;
    const std::string recordings = home.path() + "/Documents/ZQW-Live/recordings";
    fs::create_directories(recordings);
    const std::vector<std::string> stale = {"S01_on5_off11_M40_20260101-101010.csv.part0",
                                            "imported_big_20260101-101010.csv.part3"};
    const std::vector<std::string> kept = {"S01_on5_off11_M40_20260101-101010.csv", "fresh.csv.part1", "notes.part"};
    for (const std::string& n : stale) {
        write_text(recordings + "/" + n, std::string(1000, '1'));
        fs::last_write_time(recordings + "/" + n, fs::file_time_type::clock::now() - 3600s);
    }
    for (const std::string& n : kept) write_text(recordings + "/" + n, "1\n");
    ServerProcess server({}, {}, home.path());
    ASSERT_TRUE(server.wait_ready()) << server.errors();
    EXPECT_EQ(names_in(recordings), std::set<std::string>(kept.begin(), kept.end()));
}

}  // namespace
