// What a killed process leaves, and what the next run removes: a private
// temporary folder, or a named partial file, whose lock no process holds.
// A folder or file that a live process holds, or that is not exactly ours
// (another name, no lock file, a link, another owner), stays. And the
// anonymous partial file, which leaves nothing to remove at all.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "job/files.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// Every entry below `folder`, relative to it, sorted.
std::set<std::string> Tree(const std::string &folder)
{
    std::set<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(folder))
        names.insert(fs::relative(entry.path(), folder).string());
    return names;
}

void Write(const std::string &path, const std::string &text = "media bytes")
{
    std::ofstream(path, std::ios::binary) << text;
}

// A private folder as its owner leaves it when it is killed: the lock file
// and what it wrote, and no lock held.
void DeadFolder(const std::string &path, const std::string &file = "tmp_4242.mp4")
{
    fs::create_directory(path);
    Write(path + "/" + kFolderLockName, "");
    if (!file.empty()) Write(path + "/" + file);
}

// A descriptor holding the lock on `path`, as a live writer holds its
// partial file.
class HeldLock {
public:
    explicit HeldLock(const std::string &path) : m_fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666))
    {
        EXPECT_EQ(flock(m_fd, LOCK_EX), 0) << path;
    }
    ~HeldLock() { close(m_fd); }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

private:
    int m_fd;
};

} // namespace

TEST(Leftovers, TheTemporaryFolderSweepTakesOnlyAbandonedFoldersOfOurs)
{
    support::TempFolder base("leftovers");
    const std::string b = base.path();
    // Removed: ours, their lock free.
    DeadFolder(b + "/velmora-Ab12Cd");
    DeadFolder(b + "/velmora-convert-Xy98Zw", "");
    DeadFolder(b + "/velmora-convert-Xy98Zw/velmora-Qr56St");
    // Kept: in use, or not exactly ours.
    const PrivateFolder live(b, kJobFolderPrefix);
    ASSERT_FALSE(live.path().empty());
    DeadFolder(b + "/velmora-convert-Lv00Ok", "");
    const PrivateFolder liveInside(b + "/velmora-convert-Lv00Ok", kJobFolderPrefix);
    ASSERT_FALSE(liveInside.path().empty());
    fs::create_directory(b + "/velmora-NoLock"); // no lock file: not known to be ours
    Write(b + "/velmora-NoLock/tmp_1.mp4");
    for (const char *name : {"velmora-test-Ab12Cd", "velmora-Ab12C", "velmora-Ab-2Cd", "Velmora-Ab12Cd"})
        DeadFolder(b + "/" + name);
    DeadFolder(b + "/elsewhere");
    fs::create_directory_symlink(b + "/elsewhere", b + "/velmora-Sy12Mb");
    fs::create_directory(b + "/velmora-Ln12Kk");
    Write(b + "/velmora-Ln12Kk/tmp_1.mp4");
    fs::create_symlink(b + "/velmora-Ln12Kk/tmp_1.mp4", b + "/velmora-Ln12Kk/" + kFolderLockName);
    Write(b + "/velmora-Fi12Le"); // a file, not a folder
    const bool root = geteuid() == 0;
    if (root) {
        DeadFolder(b + "/velmora-Ot12Hr");
        ASSERT_EQ(chown((b + "/velmora-Ot12Hr").c_str(), 65534, 65534), 0);
    }
    std::set<std::string> before = Tree(b);

    SweepTemporaryFolders(b);

    std::set<std::string> expected = before;
    for (const std::string gone :
         {"velmora-Ab12Cd", "velmora-convert-Xy98Zw", "velmora-convert-Xy98Zw/velmora-Qr56St"}) {
        for (auto it = expected.begin(); it != expected.end();)
            it = it->rfind(gone, 0) == 0 ? expected.erase(it) : std::next(it);
    }
    EXPECT_EQ(Tree(b), expected);

    // The folder that held a live one goes once that one has gone.
    const std::string outer = b + "/velmora-convert-Lv00Ok";
    EXPECT_FALSE(RemoveAbandonedFolder(outer)) << "a live folder inside";
    EXPECT_FALSE(RemoveAbandonedFolder(live.path())) << "locked by its owner";
    fs::remove_all(liveInside.path());
    EXPECT_TRUE(RemoveAbandonedFolder(outer));
    EXPECT_FALSE(fs::exists(outer));
}

TEST(Leftovers, ThePartialFileSweepTakesOnlyAbandonedPartialFiles)
{
    support::TempFolder base("leftovers");
    const std::string b = base.path();
    const std::vector<std::string> dead = {".clip.mp4.Ab12Cd34.part", ".a b (1).m4a.zzzzzzzz.part"};
    for (const std::string &name : dead) Write(b + "/" + name);
    const HeldLock live(b + "/.held.mp4.Lv00Ok00.part");
    for (const char *name :
         {".clip.mp4.part", "clip.mp4.Ab12Cd34.part", ".clip.mp4.Ab12Cd3.part", ".clip.mp4.Ab12Cd34.part~", "clip.mp4"})
        Write(b + "/" + name);
    Write(b + "/target.mp4");
    fs::create_symlink(b + "/target.mp4", b + "/.link.mp4.Sy12Mb34.part");
    fs::create_directory(b + "/.dir.mp4.Di12Rr34.part");
    ASSERT_EQ(mkfifo((b + "/.fifo.mp4.Fi12Fo34.part").c_str(), 0600), 0);
    if (geteuid() == 0) {
        Write(b + "/.other.mp4.Ot12Hr34.part");
        ASSERT_EQ(chown((b + "/.other.mp4.Ot12Hr34.part").c_str(), 65534, 65534), 0);
    }
    std::set<std::string> expected = Tree(b);
    for (const std::string &name : dead) expected.erase(name);

    SweepPartialFiles(b);

    EXPECT_EQ(Tree(b), expected);
    EXPECT_EQ(support::ReadWholeFile(b + "/target.mp4"), "media bytes");
}

// Where the file system has anonymous files (as this test's temporary
// folder's has: ext4 or tmpfs), a partial file has no name until it is
// complete: a kill -9 mid-write leaves nothing. Commit never replaces a file
// unless asked, and replacing leaves no second name behind.
TEST(Leftovers, AnAnonymousPartialFileHasNoNameUntilItIsComplete)
{
    support::TempFolder base("leftovers");
    const std::string target = base / "clip.mp4";
    {
        PartialFile part(target);
        ASSERT_TRUE(part.Create());
        ASSERT_TRUE(part.anonymous()) << "this file system has no anonymous files";
        ASSERT_TRUE(WriteAll(part.fd(), reinterpret_cast<const uint8_t *>("first"), 5));
        EXPECT_TRUE(fs::is_empty(base.path()));
        ASSERT_TRUE(part.Commit(false));
    }
    EXPECT_EQ(support::ReadWholeFile(target), "first");
    const struct {
        const char *name;
        bool replace;
        bool committed;
        const char *content;
    } rows[] = {
        {"kept", false, false, "first"},
        {"replaced", true, true, "second"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        {
            PartialFile part(target);
            ASSERT_TRUE(part.Create());
            ASSERT_TRUE(WriteAll(part.fd(), reinterpret_cast<const uint8_t *>("second"), 6));
            const bool committed = part.Commit(row.replace);
            const int error = errno;
            EXPECT_EQ(committed, row.committed);
            if (!row.committed) {
                EXPECT_EQ(error, EEXIST);
            }
        }
        EXPECT_EQ(support::ReadWholeFile(target), row.content);
        EXPECT_EQ(Tree(base.path()), std::set<std::string>{"clip.mp4"});
    }
    // Dropped without Commit: nothing.
    {
        PartialFile part(base / "other.mp4");
        ASSERT_TRUE(part.Create());
    }
    EXPECT_EQ(Tree(base.path()), std::set<std::string>{"clip.mp4"});
}
