// File helpers of the job and the fast-start rewriter: the same-file test,
// whole reads and writes, block copies that a cancel flag can stop, and the
// partial file that replaces a target only when it is complete.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// True when both paths name one existing file (same device and inode),
// whatever their spelling (links, "./", "dir/../").
bool SameFile(const std::string &a, const std::string &b);

// Moves `from` to `to` on one file system. With `replace` a file at `to` is
// replaced (rename); without it an existing `to` is never touched and the
// move fails with EEXIST (renameat2 with RENAME_NOREPLACE, or link and
// unlink where the file system lacks it). False with errno set on failure;
// `from` is then where it was.
bool MoveIntoPlace(const std::string &from, const std::string &to, bool replace);

// Reads exactly n bytes at offset; a short read sets errno to EIO.
bool ReadAt(int fd, uint8_t *buffer, uint64_t n, uint64_t offset);

// Writes all n bytes (retrying interrupted and short writes).
bool WriteAll(int fd, const uint8_t *buffer, uint64_t n);

// How a block copy ended.
enum class CopyEnd { Done, ReadFailed, WriteFailed, Cancelled };

// Copies `length` bytes of `in` from `offset` to the current position of
// `out` through `buffer` (not empty), one buffer-full at a time; checks
// `cancel` (when not null) before every block. errno tells a failure's cause.
CopyEnd CopyBlocks(int in, uint64_t offset, uint64_t length, int out, std::vector<uint8_t> &buffer,
                   const std::atomic<bool> *cancel);

// The name of the hidden partial file of a target named `name`:
// ".NAME.SUFFIX.part", with NAME cut (at a character boundary) so that the
// whole stays within `limit` bytes, the folder's longest name.
std::string PartialName(const std::string &name, const std::string &suffix, size_t limit);

// True when `entry` (a file name) is a partial file that PartialFile makes
// for a target named `name` in a folder whose longest name is `limit`
// bytes. Lets the owner of a process that died while writing remove what it
// left beside the target.
bool IsPartialNameOf(const std::string &entry, const std::string &name, size_t limit);

// The partial output: a hidden, exclusively created file beside the target
// (PartialName with a random suffix, mode 0666 less the umask), removed again unless
// Commit renames it over the target.
class PartialFile {
public:
    explicit PartialFile(std::string target);
    PartialFile(const PartialFile &) = delete;
    PartialFile &operator=(const PartialFile &) = delete;
    ~PartialFile();

    // Creates the file; false with errno set when it cannot.
    bool Create();
    int fd() const { return fd_; }
    // Flushes the data to disk and moves the file to the target's name
    // (MoveIntoPlace: over an existing target only with `replace`); false
    // with errno set when that fails (EEXIST: a target that is to be kept
    // is there). The partial file is then removed by the destructor and the
    // target is as it was.
    bool Commit(bool replace = true);

private:
    std::string target_;
    std::string path_;
    int fd_ = -1;
};
