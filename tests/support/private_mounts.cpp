/*
 * Forks a child that enters its own mount namespace, runs a callback there and sends the resulting
 * string back over a pipe. The parent drains the pipe first and reaps the child afterwards. Exit
 * status 2 tells the two sides apart: the pipe then carries the reason for a skip instead of the
 * callback's text.
 */
#include "support/private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace support {

namespace {

// One write may take only part of the text, so it goes on from where the last one stopped. Any
// error but EINTR ends it silently, and the reader gets a shortened text.
void WriteAll(int fd, const std::string &text)
{
    const char *at = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t put = write(fd, at, left);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        at += put;
        left -= static_cast<size_t>(put);
    }
}

} // namespace

std::optional<std::string> InPrivateMounts(const std::function<std::string()> &body, std::string &why)
{
    if (geteuid() != 0) {
        why = "mounting a small file system needs root";
        return std::nullopt;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        why = std::string("no pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    const pid_t child = fork();
    if (child < 0) {
        why = std::string("no child: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return std::nullopt;
    }
    if (child == 0) {
        close(fds[0]);
        // 2: no namespace here; the parent skips. What the mounts change
        // stays inside: nothing propagates back to the machine's tree.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            WriteAll(fds[1], std::string("no mount namespace: ") + std::strerror(errno));
            _exit(2);
        }
        WriteAll(fds[1], body());
        // No clean-up of the parent's state (its test framework, its files).
        _exit(0);
    }
    // While the parent holds a write end of its own, read never reports the end of the pipe.
    close(fds[1]);
    std::string text;
    char chunk[4096];
    // Reading comes before waitpid: a text larger than the pipe's buffer blocks the child in write
    // until somebody reads.
    for (;;) {
        const ssize_t got = read(fds[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(chunk, static_cast<size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
        why = text;
        return std::nullopt;
    }
    // A body that crashed: its text says so, and the test that reads it fails.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child ended abnormally (status " + std::to_string(status) + ")\n" + text;
    return text;
}

bool MountTmpfs(const std::string &folder, const char *size, std::string &why)
{
    const std::string options = std::string("size=") + size;
    if (mount("velmora-small", folder.c_str(), "tmpfs", 0, options.c_str()) == 0) return true;
    why = "cannot mount a tmpfs on " + folder + ": " + std::strerror(errno);
    return false;
}

} // namespace support
