// The running program against clients that are slow, silent, cut short, too
// many, or met when the system has no thread or descriptor to spare: each
// gets a bounded answer (or none), and the server goes on answering others.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using zqw_test::http_raw;
using zqw_test::ServerProcess;
using clock_type = std::chrono::steady_clock;

// One client connection that the test drives byte by byte.
class Client {
public:
    // `receive_buffer` > 0 makes the socket's receive buffer that small, so
    // that a client that never reads stops taking data soon.
    explicit Client(int port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    void close_writes() { ::shutdown(fd_, SHUT_WR); }
    // Reads until the server closes or `seconds` pass; `closed` tells which.
    std::string read_until_closed(double seconds, bool& closed) {
        std::string out;
        closed = false;
        auto until = clock_type::now() + std::chrono::duration<double>(seconds);
        char buf[65536];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now()).count();
            if (left <= 0) return out;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) return out;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed = true;
                return out;
            }
            out.append(buf, static_cast<size_t>(n));
        }
    }
    // Waits, reading nothing, until the server resets or closes the
    // connection or `seconds` pass; true when it did.
    bool wait_for_hang_up(double seconds) {
        pollfd p{fd_, 0, 0};  // hang-ups and errors are reported without asking
        return ::poll(&p, 1, static_cast<int>(seconds * 1000)) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
    }
    // Reads whatever arrives within `seconds` without waiting for a close.
    std::string read_for(double seconds) {
        bool closed;
        return read_until_closed(seconds, closed);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

std::string host_line(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// The status of GET /status, asked again until it is 200 or `seconds` pass.
int status_once_answering(int port, double seconds) {
    auto until = clock_type::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (status != 200 && clock_type::now() < until) {
        std::string raw = http_raw(port, "GET /status HTTP/1.1\r\n" + host_line(port) + "\r\n", 1.0);
        status = raw.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(raw.c_str() + 9) : 0;
        if (status != 200) std::this_thread::sleep_for(100ms);
    }
    return status;
}

// The "/status" text, asked once; empty when no answer came.
std::string status_text(int port) {
    std::string raw = http_raw(port, "GET /status HTTP/1.1\r\n" + host_line(port) + "\r\n", 10);
    size_t blank = raw.find("\r\n\r\n");
    return raw.compare(0, 13, "HTTP/1.1 200 ") == 0 && blank != std::string::npos ? raw.substr(blank + 4) : "";
}

// Short limits, so that the time-outs take a fraction of a second.
const std::vector<std::string> short_limits = {"ZQW_HTTP_IDLE_MS=400", "ZQW_HTTP_HEAD_MS=1500"};

TEST(HostileClients, SlowOrSilentHeadsAreDroppedWithoutAReply) {
    ServerProcess server({}, short_limits);
    ASSERT_TRUE(server.wait_ready()) << server.errors();
    const int port = server.port();
    struct Case {
        std::string first_bytes;  // sent at once
        char dribble;             // then one such byte every 200 ms, or 0 for silence
        const char* why;
    } cases[] = {
        {"", 0, "connects and sends nothing"},
        {"GET /stop HTTP/1.1\r\n", 0, "half a head, then silence: the request is not acted on"},
        {"GET /stop HTTP/1.1\r\nX-Pad: ", 'a', "a byte every 200 ms keeps the idle limit but not the head limit"},
    };
    for (const auto& c : cases) {
        Client client(port);
        ASSERT_TRUE(client.connected()) << c.why;
        auto start = clock_type::now();
        if (!c.first_bytes.empty()) {
            ASSERT_TRUE(client.send(c.first_bytes)) << c.why;
        }
        bool closed = false;
        std::string reply;
        while (!closed && seconds_since(start) < 8) {
            if (c.dribble) client.send(std::string(1, c.dribble));
            reply += client.read_until_closed(0.2, closed);
        }
        const double took = seconds_since(start);
        EXPECT_TRUE(closed) << c.why;
        EXPECT_EQ(reply, "") << c.why;
        const double limit = c.dribble ? 1.4 : 0.35;
        EXPECT_GE(took, limit) << c.why << ": closed before its time limit";
    }
    // The half request for /stop was never run: the server is still idle and answering.
    EXPECT_EQ(status_once_answering(port, 5), 200);
    EXPECT_EQ(server.errors(), "");
}

TEST(HostileClients, PostBodyCutShortIsRefusedAndNothingIsStored) {
    ServerProcess server({}, short_limits);
    ASSERT_TRUE(server.wait_ready()) << server.errors();
    const int port = server.port();
    const std::string data = server.home() + "/Documents/ZQW-Live";
    const std::string refusal =
        "{\"ok\":false,\"error\":\"The request body ended before its announced length.\"}";
    struct Case {
        std::string target;
        bool close_writes;  // the client ends its side, else it falls silent
        std::string stored;  // where a whole body would have been stored
        const char* why;
    } cases[] = {
        {"/batch_upload?rel=p1/rec.txt", true, data + "/_upload_tmp/p1/rec.txt", "upload whose sender closes"},
        {"/batch_upload?rel=p2/rec.txt", false, data + "/_upload_tmp/p2/rec.txt", "upload whose sender falls silent"},
        {"/import?name=cut", false, data + "/recordings/cut.csv", "import whose sender falls silent"},
    };
    for (const auto& c : cases) {
        Client client(port);
        ASSERT_TRUE(client.send("POST " + c.target + " HTTP/1.1\r\n" + host_line(port) +
                                "Content-Length: 1000\r\n\r\n100\n2"))
            << c.why;
        if (c.close_writes) client.close_writes();
        bool closed = false;
        std::string raw = client.read_until_closed(5, closed);
        EXPECT_TRUE(closed) << c.why;
        EXPECT_EQ(raw.compare(0, 13, "HTTP/1.1 400 "), 0) << c.why << ": " << raw;
        EXPECT_NE(raw.find("Content-Type: application/json"), std::string::npos) << c.why;
        EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), refusal) << c.why;
        EXPECT_FALSE(std::filesystem::exists(c.stored)) << c.why;
    }
    // The same upload, whole, is stored: the refusal is about the cut body.
    std::string whole = "100\n200\n";
    std::string raw = http_raw(port, "POST /batch_upload?rel=p3/rec.txt HTTP/1.1\r\n" + host_line(port) +
                                         "Content-Length: " + std::to_string(whole.size()) + "\r\n\r\n" + whole);
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "{\"ok\":true}");
    EXPECT_EQ(zqw_test::read_text(data + "/_upload_tmp/p3/rec.txt"), whole);
}

// Clients that send what the page never sends, or send it too slowly, or
// stop reading. For each row: the server gives every such client the row's
// answer (a status line, or a reset for a client that stopped reading),
// "/status" is answered while they are at it, no session is started and no
// upload is stored. The byte after `head` (one of `dribble`, in turn) goes
// out every 100 ms for as long as the client is connected.
TEST(HostileClients, EachGetsItsAnswerWhileStatusGoesOnBeingAnswered) {
    const std::string replay = "/start_replay?dir=samples&file=Sample%201.txt&speed=8";
    auto post_head = [](const std::string& target, const std::string& fields) {
        return "POST " + target + " HTTP/1.1\r\n" + fields + "\r\n";
    };
    struct Row {
        const char* why;
        std::vector<std::string> env;  // on top of the short limits
        int clients;
        std::string head;      // with {HOST} for the Host line
        std::string dribble;   // sent a byte at a time after the head
        int receive_buffer;    // > 0: the client never reads
        bool replaying;        // a replay runs during the attack
        std::vector<std::string> answers;  // accepted status lines; empty: reset without reading
        std::string stored;    // an upload that must not be stored, below the data folder
    } rows[] = {
        {"a 1.2 MB target that would start a replay, the cross-site mark past the head's limit", {}, 1,
         "GET " + replay + "&pad=" + std::string(1200000, 'x') + " HTTP/1.1\r\n{HOST}Sec-Fetch-Site: cross-site\r\n\r\n",
         "", 0, false, {"HTTP/1.1 431 Request Header Fields Too Large\r\n"}, ""},
        {"a chunked upload", {}, 1,
         post_head("/batch_upload?rel=chunked/rec.txt", "{HOST}Transfer-Encoding: chunked\r\n"),
         "8\r\n100\n200\n\r\n0\r\n\r\n", 0, false, {"HTTP/1.1 411 Length Required\r\n"}, "_upload_tmp/chunked/rec.txt"},
        {"an upload without a length, its body after the head", {}, 1, post_head("/batch_upload?rel=nolen/rec.txt", "{HOST}"),
         "100\n200\n", 0, false, {"HTTP/1.1 411 Length Required\r\n"}, "_upload_tmp/nolen/rec.txt"},
        {"a compressed upload", {}, 1,
         post_head("/import?name=gz", "{HOST}Transfer-Encoding: gzip\r\n"), "\x1f\x8b\x08", 0, false,
         {"HTTP/1.1 501 Not Implemented\r\n"}, "recordings/gz.csv"},
        {"a length in a field that only ends in Content-Length", {}, 1,
         post_head("/batch_upload?rel=named/rec.txt", "{HOST}X-Content-Length: 100000\r\nContent-Length: 8\r\n") +
             "100\n200\n",
         "", 0, false, {"HTTP/1.1 200 OK\r\n"}, ""},
        {"an upload of 100 kB at 10 bytes a second", {}, 1,
         post_head("/batch_upload?rel=slow/rec.txt", "{HOST}Content-Length: 100000\r\n"), "100\n", 0, false,
         {"HTTP/1.1 408 Request Timeout\r\n"}, "_upload_tmp/slow/rec.txt"},
        // Two connections to spare beside the eight, so that none is closed
        // for the cap while a turned-away one is still being let go: the
        // "/status" probe needs one.
        {"slow uploads nearly as many as the connection threads: two get a slot, the rest are turned away",
         {"ZQW_HTTP_MAX_CONNECTIONS=10", "ZQW_HTTP_MAX_UPLOADS=2"}, 8,
         post_head("/batch_upload?rel=many/rec.txt", "{HOST}Content-Length: 100000\r\n"), "100\n", 0, false,
         {"HTTP/1.1 408 Request Timeout\r\n", "HTTP/1.1 503 Service Unavailable\r\n"}, "_upload_tmp/many/rec.txt"},
        {"event streams whose clients stop reading", {"ZQW_HTTP_STREAM_STALL_MS=1000"}, 3,
         "GET /stream HTTP/1.1\r\n{HOST}\r\n", "", 4096, true, {}, ""},
    };
    for (const Row& row : rows) {
        std::vector<std::string> env = short_limits;
        env.insert(env.end(), row.env.begin(), row.env.end());
        ServerProcess server({}, env);
        ASSERT_TRUE(server.wait_ready()) << server.errors();
        const int port = server.port();
        const std::string data = server.home() + "/Documents/ZQW-Live/";
        if (row.replaying) {
            ASSERT_EQ(zqw_test::http_get(port, replay).status, 200) << row.why;
        }
        const std::string mode_before = status_text(port).substr(0, 40);

        std::string head = row.head;
        head.replace(head.find("{HOST}"), 6, host_line(port));
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < row.clients; ++i) {
            clients.push_back(std::make_unique<Client>(port, row.receive_buffer));
            ASSERT_TRUE(clients.back()->connected()) << row.why;
            // A head past the limit may be answered and reset before all of it
            // is sent: what counts is the answer.
            clients.back()->send(head);
        }
        std::atomic<bool> attacking{true};
        std::thread dribbler([&] {
            for (size_t i = 0; attacking && !row.dribble.empty(); ++i) {
                for (auto& c : clients) c->send(std::string(1, row.dribble[i % row.dribble.size()]));
                std::this_thread::sleep_for(100ms);
            }
        });
        EXPECT_EQ(status_once_answering(port, 10), 200) << row.why << ": not answered during the attack";

        for (size_t i = 0; i < clients.size(); ++i) {
            if (row.answers.empty()) {
                EXPECT_TRUE(clients[i]->wait_for_hang_up(60)) << row.why << ": client " << i << " still connected";
                continue;
            }
            bool closed = false;
            const std::string reply = clients[i]->read_until_closed(30, closed);
            EXPECT_TRUE(closed) << row.why << ": client " << i;
            bool expected = false;
            for (const std::string& a : row.answers) expected = expected || reply.compare(0, a.size(), a) == 0;
            EXPECT_TRUE(expected) << row.why << ": client " << i << " got " << reply.substr(0, 200);
        }
        attacking = false;
        dribbler.join();

        const std::string after = status_text(port);
        EXPECT_EQ(after.substr(0, 40), mode_before) << row.why << ": the session changed";
        if (!row.replaying) {
            EXPECT_NE(after.find("\"running\":false"), std::string::npos) << row.why << ": " << after.substr(0, 200);
        }
        if (!row.stored.empty()) {
            EXPECT_FALSE(std::filesystem::exists(data + row.stored)) << row.why;
        }
    }
}

TEST(HostileClients, ConnectionsOverTheCapAreClosedAtOnceAndStreamsAreNotTimed) {
    constexpr int cap = 6;
    std::vector<std::string> env = short_limits;
    env.push_back("ZQW_HTTP_MAX_CONNECTIONS=" + std::to_string(cap));
    ServerProcess server({}, env);
    ASSERT_TRUE(server.wait_ready()) << server.errors();
    const int port = server.port();

    std::vector<std::unique_ptr<Client>> streams;
    for (int i = 0; i < cap; ++i) {
        streams.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(streams.back()->send("GET /stream HTTP/1.1\r\n" + host_line(port) + "\r\n"));
        EXPECT_NE(streams.back()->read_for(0.5).find("data: {"), std::string::npos) << "stream " << i;
    }
    // Past the head limit, every stream still gets its events.
    std::this_thread::sleep_for(1600ms);
    for (auto& s : streams) EXPECT_NE(s->read_for(0.3).find("data: {"), std::string::npos);

    // At the cap: accepted and closed at once, with no reply.
    {
        Client extra(port);
        ASSERT_TRUE(extra.connected());
        extra.send("GET /status HTTP/1.1\r\n" + host_line(port) + "\r\n");
        auto start = clock_type::now();
        bool closed = false;
        EXPECT_EQ(extra.read_until_closed(5, closed), "");
        EXPECT_TRUE(closed);
        EXPECT_LT(seconds_since(start), 3.0) << "closed at once, not after a time-out of 10 s";
    }
    // The line is written just after the close.
    const std::string line = "[accept] 6 connections open: new ones are closed until some end\n";
    for (int i = 0; i < 1200 && server.errors().find(line) == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_NE(server.errors().find(line), std::string::npos) << server.errors();

    // One stream ends; its thread notices at the next event, and the slot is free again.
    streams.pop_back();
    const int status = status_once_answering(port, 5);
    EXPECT_EQ(status, 200);
}

// A pids control group of its own, limited to `spare` tasks more than the
// process has when it is moved in; removed again on destruction.
class PidsJail {
public:
    PidsJail(int pid, int spare) {
        for (const std::string root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
            std::error_code ec;
            if (!std::filesystem::exists(root + "/cgroup.procs", ec)) continue;
            std::string dir = root + "/zqw-test-" + std::to_string(::getpid()) + "-" + std::to_string(pid);
            if (!std::filesystem::create_directory(dir, ec)) continue;
            dir_ = dir;
            if (write(dir + "/cgroup.procs", std::to_string(pid)) && std::filesystem::exists(dir + "/pids.max", ec)) {
                int current = std::stoi(zqw_test::read_text(dir + "/pids.current"));
                if (write(dir + "/pids.max", std::to_string(current + spare))) {
                    ok_ = true;
                    return;
                }
            }
            std::filesystem::remove(dir, ec);
            dir_.clear();
        }
    }
    // The jailed process must be gone first (its group is then empty).
    ~PidsJail() {
        if (dir_.empty()) return;
        for (int i = 0; i < 100 && ::rmdir(dir_.c_str()) != 0; ++i) std::this_thread::sleep_for(20ms);
    }
    bool ok() const { return ok_; }

private:
    static bool write(const std::string& path, const std::string& text) {
        std::ofstream f(path);
        f << text;
        f.close();
        return static_cast<bool>(f);
    }
    std::string dir_;
    bool ok_ = false;
};

TEST(HostileClients, ConnectionsBeyondTheTaskLimitAreClosedAndTheServerGoesOn) {
    std::unique_ptr<PidsJail> jail;
    ServerProcess server;
    ASSERT_TRUE(server.wait_ready()) << server.errors();
    const int port = server.port();
    jail = std::make_unique<PidsJail>(server.pid(), 20);
    if (!jail->ok()) GTEST_SKIP() << "no pids control group can be made here";

    // Idle connections hold one thread each until the task limit refuses more.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 60; ++i) {
        idle.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(idle.back()->connected());
    }
    std::string refused;
    for (int i = 0; i < 100 && refused.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        if (server.errors().find("[accept] no thread for a connection, closed it: ") != std::string::npos)
            refused = server.errors();
    }
    EXPECT_FALSE(refused.empty()) << "the task limit refused no thread";
    EXPECT_EQ(server.wait_exit(0.2), -1) << "the server ended: " << server.errors();

    idle.clear();
    const int status = status_once_answering(port, 5);
    EXPECT_EQ(status, 200) << server.errors();
}

// CPU time (user + system) the process has used, in seconds.
double cpu_seconds(int pid) {
    std::string stat = zqw_test::read_text("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST(HostileClients, OutOfDescriptorsTheAcceptLoopWaitsInsteadOfSpinning) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour sanitizer checks each new std::thread's state
    // object through a pipe; with no descriptor left that check fails and
    // ends the program, so this case can only run without the sanitizers.
    GTEST_SKIP() << "the sanitizers need free descriptors of their own";
#endif
    ServerProcess server;
    ASSERT_TRUE(server.wait_ready()) << server.errors();
    const int port = server.port();
    const rlimit few{64, 64};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &few, nullptr), 0);

    // More idle connections than the server has descriptors: the rest wait
    // in the queue while accept fails for want of a descriptor.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<Client>(port));
    std::this_thread::sleep_for(300ms);
    const double before = cpu_seconds(server.pid());
    std::this_thread::sleep_for(2s);
    const double used = cpu_seconds(server.pid()) - before;
    EXPECT_LT(used, 0.5) << "a retry loop without a pause takes the whole core";

    idle.clear();
    const int status = status_once_answering(port, 5);
    EXPECT_EQ(status, 200) << server.errors();
}

TEST(HostileClients, ListenQueueIsTheSystemsLargestAndABurstIsAnswered) {
    ServerProcess server;
    ASSERT_TRUE(server.wait_ready()) << server.errors();
    const int port = server.port();
    // For a listening socket, ss shows the queue's length as Send-Q.
    auto ss = zqw_test::run_command("ss -ltnH 'sport = :" + std::to_string(port) + "'");
    ASSERT_EQ(ss.exit_code, 0);
    std::istringstream cols(ss.out);
    std::string state, recv_q, send_q;
    cols >> state >> recv_q >> send_q;
    const int system_max = std::stoi(zqw_test::read_text("/proc/sys/net/core/somaxconn"));
    EXPECT_EQ(std::stoi(send_q), std::min(SOMAXCONN, system_max)) << ss.out;

    // 1,000 clients connect before any sends its request; every one is answered.
    constexpr int burst = 1000;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < burst; ++i) clients.push_back(std::make_unique<Client>(port));
    const std::string request = "GET /status HTTP/1.1\r\n" + host_line(port) + "\r\n";
    for (auto& c : clients) c->send(request);
    int answered = 0;
    const auto until = clock_type::now() + 60s;
    for (auto& c : clients) {
        bool closed = false;
        const double left = std::chrono::duration<double>(until - clock_type::now()).count();
        if (c->read_until_closed(left, closed).compare(0, 13, "HTTP/1.1 200 ") == 0) ++answered;
    }
    EXPECT_EQ(answered, burst);
}

}  // namespace
