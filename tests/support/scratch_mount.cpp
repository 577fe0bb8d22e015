#include "support/scratch_mount.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace support {

namespace {

constexpr const char *kTmpfsOptions = "size=256m,mode=0755";

// The test process's mounts live in a mount namespace of its own, which
// goes with the process: a test that is killed leaves no mount behind.
bool PrivateMountNamespace(std::string &why)
{
    static const int error = [] {
        if (unshare(CLONE_NEWNS) != 0) return errno;
        // Nothing mounted here reaches the namespace it came from.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
        return 0;
    }();
    if (error == 0) return true;
    why = std::string("cannot make a mount namespace of the test's own: ") + std::strerror(error);
    return false;
}

bool MountTmpfs(const std::string &folder, std::string &why)
{
    if (mount("velmora-test", folder.c_str(), "tmpfs", 0, kTmpfsOptions) == 0) return true;
    why = "cannot mount a tmpfs at " + folder + ": " + std::strerror(errno);
    return false;
}

// True when /proc/self/mountinfo lists a FUSE mount at `folder`.
bool FuseMountedAt(const std::string &folder)
{
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point == folder && line.find(" - fuse") != std::string::npos) return true;
    }
    return false;
}

} // namespace

const char *KindName(ScratchMount::Kind kind)
{
    return kind == ScratchMount::Kind::Tmpfs ? "tmpfs" : "bindfs over tmpfs (no anonymous files)";
}

ScratchMount::ScratchMount(const std::string &folder, Kind kind) : m_folder(folder)
{
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    if (geteuid() != 0) {
        m_why = "mounting a file system needs root";
        return;
    }
    if (!PrivateMountNamespace(m_why)) return;
    if (kind == Kind::Tmpfs) {
        m_mounted = MountTmpfs(folder, m_why);
        return;
    }
    m_backing = folder + ".backing";
    std::filesystem::create_directories(m_backing, ignored);
    if (!(m_backingMounted = MountTmpfs(m_backing, m_why))) return;
    // bindfs in the foreground, as a child that dies with this thread.
    const pid_t parent = getpid();
    m_bindfs = fork();
    if (m_bindfs == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
        execlp("bindfs", "bindfs", "-f", m_backing.c_str(), folder.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // Until its mount is there, or it has ended (not installed, refused):
    // woken by each change of the mount table (the kernel marks mountinfo
    // readable out of band) and by bindfs's end (its pidfd).
    const int mounts = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    const int ended = m_bindfs > 0 ? static_cast<int>(syscall(SYS_pidfd_open, m_bindfs, 0)) : -1;
    for (;;) {
        if (FuseMountedAt(folder)) {
            m_mounted = true;
            break;
        }
        int status = 0;
        if (m_bindfs < 0 || waitpid(m_bindfs, &status, WNOHANG) == m_bindfs) {
            m_bindfs = -1;
            m_why = "bindfs could not mount " + folder + " (scripts/install-deps installs it)";
            break;
        }
        pollfd events[2] = {{mounts, POLLPRI, 0}, {ended, POLLIN, 0}};
        poll(events, 2, 1000);
        // Read to its end, the table's change counts as seen.
        char skip[4096];
        if (mounts >= 0 && lseek(mounts, 0, SEEK_SET) == 0)
            while (read(mounts, skip, sizeof(skip)) > 0) {}
    }
    if (mounts >= 0) close(mounts);
    if (ended >= 0) close(ended);
}

ScratchMount::~ScratchMount()
{
    // Detached: a process of the test that still has a file open there
    // cannot keep the mount.
    if (m_mounted) umount2(m_folder.c_str(), MNT_DETACH);
    if (m_bindfs > 0) {
        kill(m_bindfs, SIGTERM);
        waitpid(m_bindfs, nullptr, 0);
    }
    if (m_backingMounted) umount2(m_backing.c_str(), MNT_DETACH);
}

} // namespace support
