/*
 * Runs programs for the tests and talks to them, with files in temporary folders carrying their
 * input and output. A ServerProcess forks the binary with its output sent to files; wait_ready
 * polls standard output for the banner and takes the port from it, so port() is 0 until that
 * succeeds. Whichever wait reaps the child sets exited_, which the other wait and the destructor
 * check before they use the pid. HTTP requests are built as text and go through http_raw, one
 * connection per call.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace zqw_test {

TempDir::TempDir() {
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/zqw-test-XXXXXX";
    char* p = ::mkdtemp(tmpl);
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
}

TempDir::~TempDir() {
    // With an error_code, a file that can't be removed doesn't throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string source_dir() { return ZQW_SOURCE_DIR; }
std::string fixture(const std::string& name) { return source_dir() + "/tests/fixtures/" + name; }

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

CommandResult run_command(const std::string& command, const std::string& input) {
    TempDir dir;
    std::string in_path = dir.file("in"), out_path = dir.file("out");
    write_text(in_path, input);
    // The parentheses make the redirections cover the whole command: in "a; b" both parts share
    // the input file and write to the same output file.
    std::string line = "(" + command + ") < '" + in_path + "' > '" + out_path + "'";
    int status = std::system(line.c_str());
    CommandResult r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_text(out_path);
    return r;
}

CommandResult run_python(const std::string& script, const std::string& input) {
    TempDir dir;
    std::string script_path = dir.file("script.py");
    write_text(script_path, script);
    return run_command(std::string(ZQW_PYTHON) + " '" + script_path + "'", input);
}

int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick an unused port, which getsockname reads back.
    addr.sin_port = 0;
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    ::close(s);
    return port;
}

ServerProcess::ServerProcess(std::vector<std::string> args, std::vector<std::string> env, const std::string& home) {
    // The default home lies inside dir_ and disappears with it, while a home passed in outlives
    // this object.
    home_ = home.empty() ? dir_.file("home") : home;
    fs::create_directories(home_);
    if (args.empty()) args.push_back(std::to_string(free_port()));
    std::vector<std::string> envs = {"HOME=" + home_, "PATH=/usr/bin:/bin", "BROWSER=true"};
    for (auto& e : env) envs.push_back(e);
    std::string out = dir_.file("stdout"), err = dir_.file("stderr");
    pid_ = ::fork();
    if (pid_ == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, 1);
        ::dup2(e, 2);
        // argv and envp hold bare pointers into args and envs, and both must end in a null
        // pointer. execve returns only on failure; _exit then ends the child with 127 without
        // running the exit handlers inherited from the test program.
        std::vector<char*> argv = {const_cast<char*>(ZQW_BINARY)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& s : envs) envp.push_back(s.data());
        envp.push_back(nullptr);
        ::execve(ZQW_BINARY, argv.data(), envp.data());
        ::_exit(127);
    }
}

ServerProcess::~ServerProcess() {
    // Once reaped, the pid may belong to another process, so it must not be signalled. Waiting
    // after the kill also means the child is gone before dir_ is deleted.
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
}

std::string ServerProcess::output() { return read_text(dir_.file("stdout")); }
std::string ServerProcess::errors() { return read_text(dir_.file("stderr")); }

bool ServerProcess::wait_ready(double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        std::string out = output();
        size_t at = out.find("http://127.0.0.1:");
        size_t rule = out.rfind("====");
        if (at != std::string::npos && rule != std::string::npos && rule > at) {
            port_ = std::atoi(out.c_str() + at + 17);
            return true;
        }
        if (!exited_) {
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        if (exited_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int ServerProcess::wait_exit(double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!exited_ && std::chrono::steady_clock::now() < until) {
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // -1 also stands for a child ended by a signal; a time-out leaves the child running.
    return exited_ ? exit_code_ : -1;
}

std::string http_raw(int port, const std::string& bytes, double timeout_s) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(s);
        return {};
    }
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would kill the test program. Whatever was answered by then is still read below.
        ssize_t n = ::send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string reply;
    char buf[65536];
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        // The time-out covers the whole reply: with 30 seconds and data arriving after 12, the
        // next poll waits at most 18.
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
        if (left <= 0) break;
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) break;
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(s);
    return reply;
}

HttpReply http_request(int port, const std::string& method, const std::string& target, const std::string& body,
                       const std::vector<std::string>& extra_headers) {
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    bool has_host = false;
    for (auto& h : extra_headers) {
        if (h.size() >= 5 && (h.compare(0, 5, "Host:") == 0 || h.compare(0, 5, "host:") == 0)) has_host = true;
        req += h + "\r\n";
    }
    if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    std::string raw = http_raw(port, req);
    HttpReply r;
    size_t blank = raw.find("\r\n\r\n");
    // An empty reply fails this comparison too, leaving status 0. In "HTTP/1.1 200 OK" the code
    // starts at index 9.
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0) return r;
    r.status = std::atoi(raw.c_str() + 9);
    r.head = raw.substr(0, blank == std::string::npos ? raw.size() : blank);
    if (blank != std::string::npos) r.body = raw.substr(blank + 4);
    return r;
}

HttpReply http_get(int port, const std::string& target) { return http_request(port, "GET", target); }

}  // namespace zqw_test
