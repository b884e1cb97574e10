#pragma once
// Helpers shared by the tests: temporary folders, running commands and the
// program itself, and a minimal HTTP client for black-box tests.
#include <string>
#include <vector>

namespace zqw_test {

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string source_dir();           // the repository root
std::string fixture(const std::string& name);  // tests/fixtures/<name>
std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& bytes);

struct CommandResult {
    int exit_code = -1;
    std::string out;  // standard output
};
// Runs a shell command line, feeding `input` to its standard input.
CommandResult run_command(const std::string& command, const std::string& input = "");
// Runs /usr/bin/python3 with the script text, feeding it `input`.
CommandResult run_python(const std::string& script, const std::string& input = "");

// A port on 127.0.0.1 that is free right now.
int free_port();

// The program running as a child process with its own HOME, on a free port.
class ServerProcess {
public:
    // `env` entries are "NAME=value" added to a clean environment that holds
    // HOME (the temporary home), PATH and BROWSER=true.
    explicit ServerProcess(std::vector<std::string> args = {}, std::vector<std::string> env = {},
                           const std::string& home = "");
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Waits until the banner has been printed; false when the program exited first.
    bool wait_ready(double seconds = 120);
    // Waits for the program to exit and returns its exit code (-1 on time-out).
    int wait_exit(double seconds = 20);
    int port() const { return port_; }
    int pid() const { return pid_; }
    const std::string& home() const { return home_; }
    std::string output();  // standard output so far
    std::string errors();  // standard error so far

private:
    TempDir dir_;
    std::string home_;
    int port_ = 0;
    int pid_ = -1;
    int exit_code_ = -1;
    bool exited_ = false;
};

struct HttpReply {
    int status = 0;        // 0 when no reply came
    std::string head;      // status line and headers
    std::string body;
};
// One request over a fresh connection; `extra_headers` are full lines
// without the trailing CR LF. A Host header for 127.0.0.1:port is added
// unless one is given.
HttpReply http_request(int port, const std::string& method, const std::string& target, const std::string& body = "",
                       const std::vector<std::string>& extra_headers = {});
// Sends raw bytes and reads until the server closes the connection.
// The time-out is long enough for the 10-second Bluetooth scan.
std::string http_raw(int port, const std::string& bytes, double timeout_s = 30);
HttpReply http_get(int port, const std::string& target);

}  // namespace zqw_test
