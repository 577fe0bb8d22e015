// File helpers of the job and the fast-start rewriter: the same-file test,
// whole reads and writes, block copies that a cancel flag can stop, the
// partial file that replaces a target only when it is complete, and the
// removal of what a killed process left.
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

// A path for a named partial file of `target`: beside it, PartialName with
// a fresh random suffix of letters and digits. Empty (errno set) when the
// system gives no random bytes.
std::string HiddenPartialPath(const std::string &target);

// True when `entry` has the shape of any partial file PartialFile names
// (".NAME.SUFFIX.part" with a suffix of its letters and digits), whatever
// the target.
bool IsPartialName(const std::string &entry);

// The partial output, locked (flock) for as long as it is open. Where the
// folder's file system allows it (tmpfs, ext4, xfs, btrfs), an anonymous
// file (O_TMPFILE) that has no name until Commit links it in, so that a
// process killed while writing leaves nothing behind. Elsewhere a hidden,
// exclusively created file beside the target (PartialName with a random
// suffix), which SweepPartialFiles removes once no process holds its lock.
// Mode 0666 less the umask. Removed again unless Commit puts it in place.
class PartialFile {
public:
    explicit PartialFile(std::string target);
    PartialFile(const PartialFile &) = delete;
    PartialFile &operator=(const PartialFile &) = delete;
    ~PartialFile();

    // Creates the file; false with errno set when it cannot.
    bool Create();
    int fd() const { return fd_; }
    // True when the file has no name (O_TMPFILE).
    bool anonymous() const { return anonymous_; }
    // Flushes the data to disk and puts the file at the target's name: over
    // an existing target only with `replace` (an anonymous file is linked
    // in, which never replaces a name, or linked under a hidden name and
    // renamed over the target; a named one is moved with MoveIntoPlace).
    // False with errno set when that fails (EEXIST: a target that is to be
    // kept is there). The partial file is then removed by the destructor and
    // the target is as it was.
    bool Commit(bool replace = true);

private:
    bool CreateNamed();
    bool LinkAt(const std::string &path) const;

    std::string target_;
    std::string path_;
    int fd_ = -1;
    bool anonymous_ = false;
};

// ---------------------------------------------------------------------------
// What a killed process leaves, and who removes it
//
// A process that dies without its clean-up (kill -9, the OOM killer, a
// crash, a lost node) can leave a private temporary folder, and on file
// systems without anonymous files a named partial file. Each is locked
// (flock, exclusive) by its owner for as long as it is in use: the kernel
// drops the lock with the last descriptor, whatever way the process ends,
// and unlike a process id a lock cannot be mistaken for another process's.
// The next run that uses the folder removes what is ours and unlocked.
// ---------------------------------------------------------------------------

// The prefixes of the private folders: a job's ("velmora-" and six
// letters or digits) and a batch worker's ("velmora-convert-" and six).
extern const char *const kJobFolderPrefix;
extern const char *const kWorkerFolderPrefix;

// The file in a private folder whose lock marks the folder as in use.
extern const char *const kFolderLockName;

// A private folder BASE/PREFIXxxxxxx (mkdtemp, mode 0700) holding
// kFolderLockName, locked on a descriptor kept until the object goes; the
// folder is then removed with everything in it. path() is empty (and errno
// set) when it could not be made.
class PrivateFolder {
public:
    PrivateFolder(const std::string &base, const char *prefix);
    PrivateFolder(const PrivateFolder &) = delete;
    PrivateFolder &operator=(const PrivateFolder &) = delete;
    ~PrivateFolder();
    const std::string &path() const { return path_; }

private:
    std::string path_;
    int lock_ = -1;
};

// Removes `folder` when it is a private folder of ours (its name has one
// of the prefixes above, it belongs to this user, it holds the lock file)
// whose lock no process holds, with what it holds. A private folder inside
// it that is still in use is kept, and `folder` with it. True when it is
// gone.
bool RemoveAbandonedFolder(const std::string &folder);

// RemoveAbandonedFolder on every entry of `base` (a TMPDIR) named like a
// private folder.
void SweepTemporaryFolders(const std::string &base);

// Removes from `folder` (empty: the current folder) the named partial files (IsPartialName, regular
// files of this user) whose lock no process holds.
void SweepPartialFiles(const std::string &folder);
