// Programs that end abruptly in the middle of a write: a file-size limit,
// and kill -9 (the OOM killer, a lost node, a crash), after which the next
// run in the same folders leaves nothing but results.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/convert_run.h"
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

} // namespace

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
