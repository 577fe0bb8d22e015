// File helpers of the job and the fast-start rewriter.
#include "job/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/testhold.h"

bool SameFile(const std::string &a, const std::string &b)
{
    struct stat sa {
    }, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool MoveIntoPlace(const std::string &from, const std::string &to, bool replace)
{
    if (replace) return rename(from.c_str(), to.c_str()) == 0;
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // File systems without the flag (some network and FUSE ones) say
    // EINVAL; a hard link fails the same way on an existing name.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
    if (link(from.c_str(), to.c_str()) != 0) return false;
    unlink(from.c_str());
    return true;
}

bool ReadAt(int fd, uint8_t *buffer, uint64_t n, uint64_t offset)
{
    while (n > 0) {
        const ssize_t got = pread(fd, buffer, size_t(n), off_t(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) {
            errno = EIO;
            return false;
        }
        buffer += got;
        n -= uint64_t(got);
        offset += uint64_t(got);
    }
    return true;
}

bool WriteAll(int fd, const uint8_t *buffer, uint64_t n)
{
    while (n > 0) {
        const ssize_t put = write(fd, buffer, size_t(n));
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        buffer += put;
        n -= uint64_t(put);
    }
    return true;
}

CopyEnd CopyBlocks(int in, uint64_t offset, uint64_t length, int out, std::vector<uint8_t> &buffer,
                   const std::atomic<bool> *cancel)
{
    // The tests of whole programs hold a copy at a block (VELMORA_TEST_HOLD_COPY).
    TestHold hold = TestHold::FromEnvironment(TestHold::kCopiedBlocks);
    int64_t blocks = 0;
    while (length > 0) {
        if (cancel && cancel->load(std::memory_order_relaxed)) return CopyEnd::Cancelled;
        const uint64_t n = std::min<uint64_t>(length, buffer.size());
        if (!ReadAt(in, buffer.data(), n, offset)) return CopyEnd::ReadFailed;
        if (!WriteAll(out, buffer.data(), n)) return CopyEnd::WriteFailed;
        offset += n;
        length -= n;
        hold.Step(++blocks, [cancel] { return cancel && cancel->load(std::memory_order_relaxed); });
    }
    return CopyEnd::Done;
}

std::string PartialName(const std::string &name, const std::string &suffix, size_t limit)
{
    const size_t fixed = 1 + 1 + suffix.size() + 5; // "." NAME "." SUFFIX ".part"
    std::string kept = name;
    if (fixed + kept.size() > limit) {
        kept.resize(limit > fixed ? limit - fixed : 0);
        // Cut at a character: never in the middle of a UTF-8 sequence.
        while (!kept.empty() && (static_cast<unsigned char>(name[kept.size()]) & 0xC0) == 0x80) kept.pop_back();
    }
    return "." + kept + "." + suffix + ".part";
}

namespace {

// The random part of a partial file's name: letters and digits.
constexpr size_t kPartialSuffixLength = 8;
const char kPartialSuffixLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

bool IsSuffixLetter(char c)
{
    return c != '\0' && std::strchr(kPartialSuffixLetters, c) != nullptr;
}

std::string FolderOf(const std::string &path)
{
    const std::filesystem::path dir = std::filesystem::path(path).parent_path();
    return dir.empty() ? std::string(".") : dir.string();
}

// True when `path` (not followed) names the file open on `fd`.
bool NamesOpenFile(const std::string &path, int fd)
{
    struct stat byName {
    }, open{};
    return lstat(path.c_str(), &byName) == 0 && fstat(fd, &open) == 0 && byName.st_dev == open.st_dev &&
           byName.st_ino == open.st_ino;
}

// Takes the exclusive lock on a file just created as `path`, then checks
// that the name is still its own: a sweep that found the file in the moment
// before it was locked may have removed it (false with errno 0: start
// again).
bool LockAsOwner(int fd, const std::string &path)
{
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return false;
    if (NamesOpenFile(path, fd)) return true;
    errno = 0;
    return false;
}

// Opens `path` (a regular file of this user; a link is not followed) and
// takes its lock without waiting: the descriptor when no process held it,
// else -1. A lock that cannot be tried at all counts as held.
int LockIfAbandoned(const std::string &path)
{
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) return -1;
    // Opened for writing: over NFS the lock is a byte-range write lock.
    const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (!NamesOpenFile(path, fd) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::string HiddenPartialPath(const std::string &target)
{
    unsigned char random[kPartialSuffixLength];
    if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) return {};
    std::string suffix;
    for (unsigned char r : random) suffix += kPartialSuffixLetters[r % (sizeof kPartialSuffixLetters - 1)];
    const std::filesystem::path dir = FolderOf(target);
    const long nameMax = pathconf(dir.c_str(), _PC_NAME_MAX);
    const size_t limit = nameMax > 0 ? size_t(nameMax) : size_t(NAME_MAX);
    return (dir / PartialName(std::filesystem::path(target).filename().string(), suffix, limit)).string();
}

bool IsPartialNameOf(const std::string &entry, const std::string &name, size_t limit)
{
    // The name as PartialName cuts it for a suffix of this length: all
    // before the suffix is fixed.
    static const std::string kEnd = ".part";
    const std::string shape = PartialName(name, std::string(kPartialSuffixLength, 'x'), limit);
    const size_t fixed = shape.size() - kPartialSuffixLength - kEnd.size();
    if (entry.size() != shape.size() || entry.compare(0, fixed, shape, 0, fixed) != 0 ||
        entry.compare(entry.size() - kEnd.size(), kEnd.size(), kEnd) != 0)
        return false;
    for (size_t i = fixed; i < fixed + kPartialSuffixLength; ++i)
        if (!IsSuffixLetter(entry[i])) return false;
    return true;
}

bool IsPartialName(const std::string &entry)
{
    // "." NAME "." SUFFIX ".part" with NAME not empty.
    static const std::string kEnd = ".part";
    if (entry.size() < 1 + 1 + 1 + kPartialSuffixLength + kEnd.size() || entry[0] != '.' ||
        entry.compare(entry.size() - kEnd.size(), kEnd.size(), kEnd) != 0)
        return false;
    const size_t suffix = entry.size() - kEnd.size() - kPartialSuffixLength;
    if (entry[suffix - 1] != '.') return false;
    for (size_t i = suffix; i < suffix + kPartialSuffixLength; ++i)
        if (!IsSuffixLetter(entry[i])) return false;
    return true;
}

PartialFile::PartialFile(std::string target) : target_(std::move(target)) {}

PartialFile::~PartialFile()
{
    // Closed first: a file system that keeps an open file's data under a
    // hidden name until it is closed (FUSE) would otherwise leave that name
    // for a while. A sweep that finds it in between removes it just the same.
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
}

bool PartialFile::Create()
{
    const std::string dir = FolderOf(target_);
    const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    // Without CAP_DAC_READ_SEARCH an anonymous file is linked in through
    // /proc/self/fd; without that too it would never get its name.
    if (fd >= 0 && access("/proc/self/fd", X_OK) == 0) {
        fd_ = fd;
        anonymous_ = true;
        // Locked already, as the hidden name it may get at Commit will be.
        while (flock(fd_, LOCK_EX) != 0)
            if (errno != EINTR) return false;
        return true;
    }
    if (fd >= 0) {
        close(fd);
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        // The file system has anonymous files and refuses this one (full,
        // read-only, no permission): a named file would fail alike.
        return false;
    }
    return CreateNamed();
}

bool PartialFile::CreateNamed()
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = HiddenPartialPath(target_);
        if (path.empty()) return false;
        // O_EXCL: never reuse or follow a file someone else put there.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno != EEXIST) return false;
            continue;
        }
        if (LockAsOwner(fd, path)) {
            fd_ = fd;
            path_ = path;
            return true;
        }
        const int error = errno;
        close(fd);
        if (error != 0) {
            unlink(path.c_str());
            errno = error;
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

bool PartialFile::LinkAt(const std::string &path) const
{
    if (linkat(fd_, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
    // Refused (ENOENT) without CAP_DAC_READ_SEARCH.
    if (errno != ENOENT && errno != EPERM) return false;
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool PartialFile::Commit(bool replace)
{
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    if (fsync(fd_) != 0) return false; // a late write error shows here
    if (anonymous_ && !replace) {
        // A link never replaces: EEXIST when the target is there.
        if (!LinkAt(target_)) return false;
    } else if (anonymous_) {
        // Linked under a hidden name (locked, like a named partial file),
        // then renamed over the target in one step.
        for (int attempt = 0; path_.empty(); ++attempt) {
            const std::string hidden = HiddenPartialPath(target_);
            if (hidden.empty()) return false;
            if (LinkAt(hidden)) {
                path_ = hidden;
            } else if (errno != EEXIST || attempt == 100) {
                return false;
            }
        }
    }
    // The lock is held until the file stands under its final name.
    if (!path_.empty()) {
        if (!MoveIntoPlace(path_, target_, replace)) return false;
        path_.clear();
    }
    const int fd = fd_;
    fd_ = -1;
    close(fd); // after fsync, nothing is left to report
    // Make the new name itself durable; a failure here loses nothing.
    const int dfd = open(FolderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

// ---------------------------------------------------------------------------
// What a killed process leaves
// ---------------------------------------------------------------------------

const char *const kJobFolderPrefix = "velmora-";
const char *const kWorkerFolderPrefix = "velmora-convert-";
const char *const kFolderLockName = "velmora.lock";

namespace {

// One of our prefixes and mkdtemp's six letters and digits.
bool IsPrivateFolderName(const std::string &name)
{
    for (const char *prefix : {kJobFolderPrefix, kWorkerFolderPrefix}) {
        const size_t length = std::strlen(prefix);
        if (name.size() == length + 6 && name.compare(0, length, prefix) == 0 &&
            std::all_of(name.begin() + std::ptrdiff_t(length), name.end(), IsSuffixLetter))
            return true;
    }
    return false;
}

} // namespace

PrivateFolder::PrivateFolder(const std::string &base, const char *prefix)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string folder = (std::filesystem::path(base) / (std::string(prefix) + "XXXXXX")).string();
        if (!mkdtemp(folder.data())) return;
        const std::string lockPath = folder + "/" + kFolderLockName;
        const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 && LockAsOwner(fd, lockPath)) {
            path_ = folder;
            lock_ = fd;
            return;
        }
        // ENOENT, or 0 from LockAsOwner: a sweep took the folder for a
        // dead process's in the moment before it was locked. Try another.
        const int error = fd < 0 ? errno : errno == 0 ? ENOENT : errno;
        if (fd >= 0) close(fd);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        if (error != ENOENT) {
            errno = error;
            return;
        }
    }
    errno = EEXIST;
}

PrivateFolder::~PrivateFolder()
{
    // Unlocked first, for the reason the partial file is closed first.
    if (lock_ >= 0) close(lock_);
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

bool RemoveAbandonedFolder(const std::string &folder)
{
    namespace fs = std::filesystem;
    struct stat status {};
    if (!IsPrivateFolderName(fs::path(folder).filename().string()) || lstat(folder.c_str(), &status) != 0 ||
        !S_ISDIR(status.st_mode) || status.st_uid != geteuid())
        return false;
    const std::string lockPath = folder + "/" + kFolderLockName;
    const int lock = LockIfAbandoned(lockPath);
    if (lock < 0) return false;
    // Ours and abandoned: its owner wrote all it holds. Only a private
    // folder inside it can still be in use (a batch's worker that outlives
    // the batch), and stays.
    bool kept = false;
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name == kFolderLockName) continue;
        std::error_code removal;
        if (IsPrivateFolderName(name) && entry.is_directory(removal) && !entry.is_symlink(removal)) {
            if (!RemoveAbandonedFolder(entry.path().string())) kept = true;
        } else if (fs::remove_all(entry.path(), removal) == static_cast<std::uintmax_t>(-1) || removal) {
            kept = true;
        }
    }
    // The lock file goes last, and only with its folder: a folder without
    // it would no longer be taken for ours. It is closed before it goes
    // (FUSE keeps an open file under a hidden name); another sweep that
    // takes the lock in between finds the folder empty and removes it too.
    close(lock);
    if (error || kept) return false;
    if (unlink(lockPath.c_str()) != 0 && errno != ENOENT) return false;
    return rmdir(folder.c_str()) == 0 || errno == ENOENT;
}

void SweepTemporaryFolders(const std::string &base)
{
    std::error_code error;
    for (const std::filesystem::directory_entry &entry : std::filesystem::directory_iterator(base, error))
        if (IsPrivateFolderName(entry.path().filename().string())) RemoveAbandonedFolder(entry.path().string());
}

void SweepPartialFiles(const std::string &folder)
{
    std::error_code error;
    const std::string dir = folder.empty() ? std::string(".") : folder;
    for (const std::filesystem::directory_entry &entry : std::filesystem::directory_iterator(dir, error)) {
        if (!IsPartialName(entry.path().filename().string())) continue;
        const std::string path = entry.path().string();
        const int lock = LockIfAbandoned(path);
        if (lock < 0) continue;
        // Closed before it goes, as PartialFile's own; its random name is
        // never given to another file while it stands.
        close(lock);
        unlink(path.c_str());
    }
}
