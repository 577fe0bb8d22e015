// File helpers of the job and the fast-start rewriter.
#include "job/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

} // namespace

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
        if (entry[i] == '\0' || std::strchr(kPartialSuffixLetters, entry[i]) == nullptr) return false;
    return true;
}

PartialFile::PartialFile(std::string target) : target_(std::move(target)) {}

PartialFile::~PartialFile()
{
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
}

bool PartialFile::Create()
{
    const std::filesystem::path target(target_);
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    const long nameMax = pathconf(dir.c_str(), _PC_NAME_MAX);
    const size_t limit = nameMax > 0 ? size_t(nameMax) : size_t(NAME_MAX);
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[kPartialSuffixLength];
        if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) return false;
        std::string suffix;
        for (unsigned char r : random) suffix += kPartialSuffixLetters[r % (sizeof kPartialSuffixLetters - 1)];
        const std::string path = (dir / PartialName(target.filename().string(), suffix, limit)).string();
        // O_EXCL: never reuse or follow a file someone else put there.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fd_ = fd;
            path_ = path;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

bool PartialFile::Commit(bool replace)
{
    if (fsync(fd_) != 0) return false;
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) return false; // a late write error shows here
    if (!MoveIntoPlace(path_, target_, replace)) return false;
    path_.clear();
    // Make the rename itself durable; a failure here loses nothing.
    const std::filesystem::path dir = std::filesystem::path(target_).parent_path();
    const int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}
