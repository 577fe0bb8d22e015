// What a run does to the files it writes: an input is never written over,
// and a failed run leaves none of the files it created.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/run_engine.h"
#include "support/media.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The same file as input and output, however the output names it, is
// refused before anything is written: even with -y the input keeps every
// byte.
TEST(OutputFilesE2E, AnInputIsNeverWrittenOver)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    e2e::TempFolder dir;
    fs::copy_file(media::MediaPath(media::kVideoAudioMp4), dir / "self.mp4");
    fs::create_symlink("self.mp4", dir / "link.mp4");
    const std::string original = ReadFile(dir / "self.mp4");
    for (const char *output : {"self.mp4", "./self.mp4", "link.mp4"}) {
        SCOPED_TRACE(output);
        const e2e::RunResult run = e2e::RunEngineProcess({"-y", "-i", "self.mp4", "-c", "copy", output}, dir.path());
        EXPECT_EQ(run.code, 1) << run.log;
        EXPECT_NE(run.log.find("is the same file as input file #0 'self.mp4'"), std::string::npos) << run.log;
        EXPECT_EQ(ReadFile(dir / "self.mp4"), original);
    }
    // The input named through the link, the output by its real name.
    const e2e::RunResult run = e2e::RunEngineProcess({"-y", "-i", "link.mp4", "-c", "copy", "self.mp4"}, dir.path());
    EXPECT_EQ(run.code, 1) << run.log;
    EXPECT_EQ(ReadFile(dir / "self.mp4"), original);
}

// Runs that fail after their output was opened (in set-up, at the header,
// while writing) remove it, so that no 0-byte or partial file is left and
// the next try is not asked about overwriting it. A file that was there
// before and overwritten under -y goes too; a pipe stays.
TEST(OutputFilesE2E, AFailedRunLeavesNothingBehind)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    const std::string input = media::MediaPath(media::kVideoAudioMp4);
    struct Row {
        const char *what;
        std::vector<std::string> options;
        const char *output;
    };
    const Row rows[] = {
        {"filter graph syntax", {"-vf", "scale=80:60,,"}, "out.mp4"},
        {"unknown filter", {"-vf", "nosuchfilter"}, "out.mp4"},
        {"picture too large", {"-s", "99999x99999"}, "out.mp4"},
        {"negative duration", {"-t", "-5"}, "out.mp4"},
        {"pass 3", {"-pass", "3", "-passlogfile", "pl"}, "out.mp4"},
        {"bit rate out of range", {"-b:v", "1e30"}, "out.mp4"},
        {"metadata without =", {"-metadata", "title"}, "out.mp4"},
        {"unknown disposition", {"-disposition:v", "nosuch"}, "out.mp4"},
        {"AAC copied into MP3", {"-vn", "-c:a", "copy"}, "out.mp3"},
        {"one image name for many pictures", {"-f", "image2"}, "out.png"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        for (const bool existed : {false, true}) {
            SCOPED_TRACE(existed ? "over an existing file" : "a new file");
            e2e::TempFolder dir;
            if (existed) std::ofstream(dir / row.output) << "old";
            std::vector<std::string> args = {"-y", "-i", input};
            args.insert(args.end(), row.options.begin(), row.options.end());
            args.push_back(row.output);
            const e2e::RunResult run = e2e::RunEngineProcess(args, dir.path());
            EXPECT_NE(run.code, 0) << run.log;
            EXPECT_FALSE(fs::exists(dir / row.output)) << run.log;
        }
    }

    SCOPED_TRACE("a pipe");
    e2e::TempFolder dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> opened{false};
    std::thread reader([&] {
        const int fd = open(fifo.c_str(), O_RDONLY);
        opened = true;
        if (fd < 0) return;
        char buffer[4096];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
        close(fd);
    });
    const e2e::RunResult run =
        e2e::RunEngineProcess({"-y", "-i", input, "-c:a", "copy", "-vn", "-f", "mp3", "fifo"}, dir.path());
    // A run that never opened the pipe leaves the reader waiting: a writer
    // of our own lets it see the end.
    while (!opened) {
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) close(writer);
        std::this_thread::yield();
    }
    reader.join();
    EXPECT_NE(run.code, 0) << run.log;
    struct stat status {};
    ASSERT_EQ(stat(fifo.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

} // namespace
