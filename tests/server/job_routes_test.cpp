// The TFR routes against the running program: the replies before any
// analysis and after a refusal, and a whole analysis of a replayed sample
// whose two images are decoded by Python's json, base64 and PIL. In-process:
// a client that stops reading the image reply holds up nothing else.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "server/job_routes.h"
#include "program_test.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using zqw_test::http_get;
using zqw_test::HttpReply;
using zqw_test::run_python;
using zqw_test::ServerProcess;

struct TfrRoutes : zqw_test::ProgramTest {
    std::string body(const std::string& target) {
        HttpReply r = http_get(port, target);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos) << target;
        return r.body;
    }
    // Polls "/tfr_status" as the page does until the job has ended.
    std::string final_tfr_status(double seconds = 600) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::string reply;
        do {
            reply = body("/tfr_status");
            if (reply != "{\"status\":\"computing\"}") return reply;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < end);
        return reply;
    }
    double elapsed() {
        auto r = run_python("import json,sys\nprint(json.loads(sys.stdin.read())['elapsed'])\n", body("/status"));
        return r.exit_code == 0 ? std::stod(r.out) : 0.0;
    }
};

TEST_F(TfrRoutes, BeforeAnySessionTheRequestIsRefusedThroughTheStatus) {
    EXPECT_EQ(body("/tfr_status"), "{\"status\":\"idle\"}");
    EXPECT_EQ(body("/tfr_images"), "{\"status\":\"idle\",\"images\":null}");
    EXPECT_EQ(body("/tfr"), "{\"ok\":true,\"status\":\"computing\"}") << "the start never refuses";
    EXPECT_EQ(body("/tfr_status"), "{\"status\":\"error\",\"error\":\"Not enough data recorded yet.\"}");
    EXPECT_EQ(body("/tfr_images"), "{\"status\":\"error\",\"images\":null}");
}

TEST_F(TfrRoutes, ReplayedSampleGivesTwoPngDataUrls) {
    ASSERT_EQ(body("/start_replay?dir=samples&file=Sample%201.txt&speed=8"), "{\"ok\":true}");
    auto end = std::chrono::steady_clock::now() + 60s;
    while (elapsed() < 24.0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
    ASSERT_GE(elapsed(), 24.0) << "the replay did not advance";

    EXPECT_EQ(body("/tfr"), "{\"ok\":true,\"status\":\"computing\"}");
    ASSERT_EQ(final_tfr_status(), "{\"status\":\"done\"}");

    auto r = run_python(
        "import base64, io, json, sys\nfrom PIL import Image\n"
        "d = json.loads(sys.stdin.read())\n"
        "print(d['status'], sorted(d['images']))\n"
        "for key in ('tfr3', 'tfr10'):\n"
        "    url = d['images'][key]\n"
        "    prefix = 'data:image/png;base64,'\n"
        "    assert url.startswith(prefix), url[:40]\n"
        "    img = Image.open(io.BytesIO(base64.b64decode(url[len(prefix):], validate=True)))\n"
        "    img.load()\n"
        "    print(key, img.format, img.mode, img.size)\n",
        body("/tfr_images"));
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out,
              "done ['tfr10', 'tfr3']\n"
              "tfr3 PNG RGB (1200, 480)\n"
              "tfr10 PNG RGB (1200, 480)\n");

    // A new session clears the images.
    ASSERT_EQ(body("/start_replay?dir=samples&file=Sample%201.txt&speed=8"), "{\"ok\":true}");
    EXPECT_EQ(body("/tfr_images"), "{\"status\":\"idle\",\"images\":null}");
}

// The image reply is sent after the Engine lock is released: here it is far
// larger than the socket buffers, and the client reads nothing until the
// Engine has been locked from another thread.
TEST(TfrImagesRoute, AClientThatStopsReadingHoldsNoLock) {
    Engine& e = engine();
    const std::string big = "data:image/png;base64," + std::string(4 << 20, 'A');
    {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        e.tfr_status = "done";
        e.tfr_ready = true;
        e.tfr3 = big;
        e.tfr10 = big;
    }
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Request request;
    request.sock = fds[0];
    std::thread route([&] {
        route_tfr_images(request);
        ::close(fds[0]);  // as the connection thread does after the route
    });

    // The first bytes on the wire mean the reply has been built and is
    // being sent; only from then on does the lock say anything.
    pollfd first{fds[1], POLLIN, 0};
    ASSERT_EQ(::poll(&first, 1, 20000), 1) << "the route sent nothing";

    bool locked = false;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!locked && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        if (e.mutex.try_lock()) {
            locked = true;
            e.tfr_status = "computing";  // a later change does not reach the reply being sent
            e.mutex.unlock();
        }
    }
    EXPECT_TRUE(locked) << "the Engine stayed locked while the reply waited for its reader";

    std::string reply;
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
    route.join();
    ::close(fds[1]);
    const std::string body = "{\"status\":\"done\",\"images\":{\"tfr3\":\"" + big + "\",\"tfr10\":\"" + big + "\"}}";
    ASSERT_GE(reply.size(), body.size());
    EXPECT_TRUE(reply.compare(reply.size() - body.size(), body.size(), body) == 0) << "one consistent view";
}

}  // namespace
