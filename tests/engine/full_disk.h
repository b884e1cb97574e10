#pragma once
// Full disks for the tests of code that writes files: a small tmpfs mounted
// in a child process's own mount namespace, or, where mounting is not
// allowed, a file-size limit that fails writes in the same way.
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace zqw_test {

// Runs `body` in a child process (so that mounts and limits stay there) and
// returns its message: empty when every check in it passed.
inline std::string in_child(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        std::string message = body();
        if (write(pipe_fds[1], message.data(), message.size()) < 0) _exit(2);
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string message;
    char buf[256];
    ssize_t got;
    while ((got = read(pipe_fds[0], buf, sizeof buf)) > 0) message.append(buf, static_cast<size_t>(got));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) message += " (child failed)";
    return message;
}

// Files may grow to `bytes` at most; writing past it fails as on a full disk.
inline void limit_file_size(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
}

// In a child only: mounts a tmpfs of `bytes` at `folder`, in a mount
// namespace of this process alone. False where mounting is not allowed.
inline bool mount_small_disk(const std::string& folder, size_t bytes) {
    const std::string size = "size=" + std::to_string(bytes);
    return unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", folder.c_str(), "tmpfs", 0, size.c_str()) == 0;
}

// In a child only: puts a small tmpfs at `folder` and fills it to the last
// byte. Where mounting is not allowed, a file-size limit stands in for the
// full disk. Returns how the disk was made full.
inline std::string make_disk_full(const std::string& folder) {
    if (mount_small_disk(folder, 64 * 1024)) {
        std::filesystem::create_directories(folder + "/recordings");
        std::FILE* filler = std::fopen((folder + "/filler").c_str(), "wb");
        std::string block(4096, 'x');
        while (filler && std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
        }
        if (filler) std::fclose(filler);
        return "full tmpfs";
    }
    limit_file_size(4096);
    return "file-size limit";
}

}  // namespace zqw_test
