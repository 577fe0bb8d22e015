// A small file system of a test's own, mounted for one test and unmounted
// when the object goes (also when the test fails): a tmpfs, which has
// anonymous files (O_TMPFILE), or bindfs over a tmpfs, a FUSE file system
// which has none, as NFS has none. The mounts are made in a mount namespace
// of the test process's own (entered by the first), so that even a test
// killed at its time limit leaves none. Mounting needs root (and bindfs
// its package); ok() is false otherwise and why() says so, for a skip.
#pragma once

#include <sys/types.h>

#include <string>

namespace support {

class ScratchMount {
public:
    enum class Kind { Tmpfs, WithoutAnonymousFiles };

    // Mounts at `folder` (an empty folder, made when missing); the backing
    // tmpfs of bindfs goes at `folder` + ".backing".
    ScratchMount(const std::string &folder, Kind kind);
    ~ScratchMount();
    ScratchMount(const ScratchMount &) = delete;
    ScratchMount &operator=(const ScratchMount &) = delete;

    bool ok() const { return m_mounted; }
    const std::string &why() const { return m_why; }
    const std::string &path() const { return m_folder; }

private:
    std::string m_folder, m_backing;
    bool m_mounted = false, m_backingMounted = false;
    pid_t m_bindfs = -1;
    std::string m_why;
};

// The name of a kind, for a test's trace.
const char *KindName(ScratchMount::Kind kind);

} // namespace support
