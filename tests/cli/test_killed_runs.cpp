// Programs that end abruptly in the middle of a write: a file-size limit,
// and kill -9 (the OOM killer, a lost node, a crash), after which the next
// run in the same folders leaves nothing but results.
#include <gtest/gtest.h>

#include <signal.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cli/convert_run.h"
#include "job/files.h"
#include "support/hold.h"
#include "support/kill_points.h"
#include "support/media.h"
#include "support/scratch_mount.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using namespace cli_test;

namespace {

const std::string kFastStart = std::string(VELMORA_BIN_DIR) + "/velmora-faststart";

std::string Box(const char *type, const std::string &payload)
{
    const uint64_t size = 8 + payload.size();
    std::string bytes;
    for (int shift = 24; shift >= 0; shift -= 8) bytes += char((size >> shift) & 0xff);
    return bytes + type + payload;
}

// An MP4 for the rewriter whose index comes last: ftyp, an mdat of
// `mdatSize` bytes (a hole: quick to make and to read) and a moov with one
// chunk offset.
void MoovLastFile(const std::string &path, uint64_t mdatSize)
{
    const std::string ftyp = Box("ftyp", std::string("isom\0\0\0\1isom", 12));
    const std::string stco = Box("stco", std::string("\0\0\0\0\0\0\0\1\0\0\0\x20", 12));
    const std::string moov = Box("moov", Box("trak", Box("mdia", Box("minf", Box("stbl", stco)))));
    std::string mdatHeader;
    for (int shift = 24; shift >= 0; shift -= 8) mdatHeader += char(((mdatSize + 8) >> shift) & 0xff);
    mdatHeader += "mdat";
    std::ofstream file(path, std::ios::binary);
    file << ftyp << mdatHeader;
    file.seekp(std::streamoff(ftyp.size() + 8 + mdatSize));
    file << moov;
}

// True when process `pid` has ended (gone, or a zombie not yet reaped).
bool Ended(int pid)
{
    const std::string stat = support::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// The program is held at `point` and then killed with SIGKILL; `look`
// sees the folders first, while it is held mid-write.
void KillWhenHeld(ProgramSpec &program, const support::HoldFolder &hold, const support::KillPoint &point, bool &killed,
                  const std::function<void()> &look)
{
    program.environment.push_back(point.variable(hold.path()));
    program.started = [&hold, at = point.at, &killed, look](int pid) {
        if (hold.WaitHeld(1, at, [pid] { return Ended(pid); }).empty()) return;
        look();
        killed = kill(pid, SIGKILL) == 0;
    };
}

// The hidden partial files in `folder`.
std::vector<std::string> PartialFiles(const std::string &folder)
{
    std::vector<std::string> partial;
    for (const std::string &name : Entries(folder))
        if (IsPartialName(name)) partial.push_back(name);
    return partial;
}

} // namespace

// velmora-convert with one input, killed with SIGKILL while the engine
// writes its temporary result, or while the result is copied into the
// output folder: it leaves its private folder in TMPDIR, and where the
// output folder's file system has no anonymous files a hidden partial file
// beside the target. The next run with the same TMPDIR and output folder
// removes them: nothing but its result is left.
TEST(KilledRuns, VelmoraConvertLeavesNothingAfterTheNextRun)
{
    for (const support::KillPoint &point : support::KillPoints()) {
        SCOPED_TRACE(point.name());
        support::TempFolder work("killed");
        const support::ScratchMount mounted(work / "fs", point.kind);
        if (!mounted.ok()) GTEST_SKIP() << mounted.why();
        const std::string out = work / "fs/out", tmp = work / "fs/tmp";
        fs::create_directory(out);
        fs::create_directory(tmp);
        const support::HoldFolder hold;

        ProgramSpec killed = ConvertSpec({Media(media::kLongVideoMkv), out});
        killed.environment.push_back("TMPDIR=" + tmp);
        bool wasKilled = false;
        std::vector<std::string> tmpHeld, outHeld;
        KillWhenHeld(killed, hold, point, wasKilled, [&] {
            tmpHeld = Entries(tmp);
            outHeld = Entries(out);
        });
        const ProgramRun first = RunLimited(killed);
        ASSERT_TRUE(wasKilled) << "never held: " << first.err;
        EXPECT_EQ(first.signal, SIGKILL);
        // Held mid-write: the job's private folder, and a name for the
        // partial result only where there are no anonymous files.
        ASSERT_EQ(tmpHeld.size(), 1u);
        EXPECT_EQ(tmpHeld[0].rfind("velmora-", 0), 0u) << tmpHeld[0];
        const bool named = point.leavesNamedPartial();
        EXPECT_EQ(PartialFiles(out).size(), named ? 1u : 0u);
        EXPECT_EQ(outHeld.size(), named ? 1u : 0u);
        EXPECT_EQ(Entries(tmp), tmpHeld) << "what the kill left";

        ProgramSpec next = ConvertSpec({Media(media::kAudioWav), out});
        next.environment.push_back("TMPDIR=" + tmp);
        const ProgramRun second = RunLimited(next);
        EXPECT_EQ(second.code, 0) << second.err;
        EXPECT_EQ(Entries(tmp), std::vector<std::string>{});
        EXPECT_EQ(Entries(out), std::vector<std::string>{"audio.m4a"});
    }
}

// velmora-faststart killed with SIGKILL in the middle of its copy leaves
// nothing where the file system has anonymous files, and elsewhere its
// hidden partial file, which the next velmora-faststart writing into that
// folder removes (this one without root's power over files, so the
// anonymous file is linked in through /proc/self/fd).
TEST(KilledRuns, VelmoraFastStartLeavesNothingAfterTheNextRun)
{
    for (const support::KillPoint &point : support::KillPoints()) {
        if (!point.publishing()) continue; // it only copies
        SCOPED_TRACE(support::KindName(point.kind));
        support::TempFolder work("killed");
        const support::ScratchMount mounted(work / "fs", point.kind);
        if (!mounted.ok()) GTEST_SKIP() << mounted.why();
        const std::string folder = mounted.path();
        // Two blocks to copy (32 MiB each at most): held after the first.
        MoovLastFile(folder + "/big.mp4", uint64_t(40) << 20);
        MoovLastFile(folder + "/small.mp4", uint64_t(1) << 20);
        const support::HoldFolder hold;

        ProgramSpec killed;
        killed.argv = {kFastStart, folder + "/big.mp4", folder + "/big-web.mp4"};
        killed.environment = {"ASAN_OPTIONS=detect_leaks=0"};
        bool wasKilled = false;
        std::vector<std::string> held;
        KillWhenHeld(killed, hold, point, wasKilled, [&] { held = Entries(folder); });
        const ProgramRun first = RunLimited(killed);
        ASSERT_TRUE(wasKilled) << "never held: " << first.out << first.err;
        EXPECT_EQ(first.signal, SIGKILL);
        const size_t partial = point.leavesNamedPartial() ? 1 : 0;
        EXPECT_EQ(held.size(), 2 + partial) << "the inputs, and the partial file if it has a name";
        EXPECT_EQ(PartialFiles(folder).size(), partial) << "what the kill left";

        ProgramSpec next;
        next.argv = {kFastStart, folder + "/small.mp4", folder + "/small-web.mp4"};
        next.environment = {"ASAN_OPTIONS=detect_leaks=0"};
        next.withoutFileOverride = true;
        const ProgramRun second = RunLimited(next);
        EXPECT_EQ(second.code, 0) << second.out << second.err;
        EXPECT_EQ(Entries(folder), (std::vector<std::string>{"big.mp4", "small-web.mp4", "small.mp4"}));
    }
}

// A file-size limit (ulimit -f) ends velmora-faststart's write as it ends
// velmora-convert's: exit 1 with the limit as the reason, not death by
// SIGXFSZ, and no partial file; an OUTPUT that was there stays as it was.
TEST(FastStartCli, AFileSizeLimitFailsTheRewrite)
{
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "an existing OUTPUT" : "no OUTPUT yet");
        support::TempFolder work("faststart");
        const std::string input = work / "big.mp4", output = work / "web.mp4";
        MoovLastFile(input, uint64_t(1) << 20);
        if (existing) support::WriteWholeFile(output, "kept");
        ProgramSpec program;
        // ulimit -f counts 1024-byte blocks in this shell: 64 KiB.
        program.argv = {"/bin/sh", "-c", "ulimit -f 64 && exec \"$@\"", "sh", kFastStart, input, output};
        program.environment = {"ASAN_OPTIONS=detect_leaks=0"};
        const ProgramRun run = RunLimited(program);
        EXPECT_EQ(run.signal, 0) << "ended by signal " << run.signal;
        EXPECT_EQ(run.code, 1) << run.err;
        EXPECT_NE(run.err.find(output + ": File too large: the file-size limit was reached"), std::string::npos)
            << run.err;
        const std::vector<std::string> left = {"big.mp4", "web.mp4"};
        EXPECT_EQ(Entries(work.path()), std::vector<std::string>(left.begin(), left.begin() + (existing ? 2 : 1)));
        if (existing) {
            EXPECT_EQ(support::ReadWholeFile(output), "kept");
        }
    }
}
