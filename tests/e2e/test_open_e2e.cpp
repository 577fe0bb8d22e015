// Opening files through the front door: a missing input, an input option
// given for an output, and the overwrite question answered on standard input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "e2e/run_engine.h"
#include "support/media.h"

namespace {

// Runs the engine on small command lines and judges each run by its exit code, its log and what it
// leaves on disk. Both tests walk a table of rows and use a temporary folder as the engine's
// working directory, so relative output names land there. The helper reads a whole file as raw
// bytes, which lets the overwrite test compare contents before and after.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OpenE2E, BadCommandLinesEndWithCodeOne)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    e2e::TempFolder dir;
    struct Row {
        std::vector<std::string> args;
        const char *message;
    };
    const Row rows[] = {
        {{"-i", "missing.mkv", "out.mp4"}, "missing.mkv: No such file or directory"},
        {{"-i", media::MediaPath(media::kVideoAudioMp4), "-itsoffset", "1", "out.mp4"},
         "Option itsoffset (set the input ts offset) cannot be applied to output file out.mp4"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.message);
        const e2e::RunResult run = e2e::RunEngineProcess(row.args, dir.path());
        EXPECT_EQ(run.code, 1);
        EXPECT_NE(run.log.find(row.message), std::string::npos) << run.log;
        // The folder is shared by the rows, so this also shows that the next row starts without an
        // output file.
        EXPECT_FALSE(std::filesystem::exists(dir / "out.mp4"));
    }
}

TEST(OpenE2E, OverwriteQuestionOnStandardInput)
{
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav));
    struct Row {
        const char *answer; // "" : end of input at once
        bool replaced;
    };
    // Case and length vary on purpose: "Yes" must count as consent just as "y" does, while end of
    // input counts as a refusal.
    const Row rows[] = {{"", false}, {"n\n", false}, {"no way\n", false}, {"y\n", true}, {"Yes\n", true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.answer);
        e2e::TempFolder dir;
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the engine starts.
        std::ofstream(dir / "out.m4a") << "precious";
        const e2e::RunResult run = e2e::RunEngineProcess(
            {"-i", media::MediaPath(media::kAudioWav), "-t", "0.2", "-c:a", "aac", "out.m4a"}, dir.path(), row.answer);
        EXPECT_NE(run.log.find("File 'out.m4a' already exists. Overwrite ? [y/N] "), std::string::npos) << run.log;
        if (row.replaced) {
            EXPECT_EQ(run.log.find("Not overwriting"), std::string::npos) << run.log;
            EXPECT_NE(ReadFile(dir / "out.m4a"), "precious");
        } else {
            EXPECT_EQ(run.code, 1);
            EXPECT_NE(run.log.find("Not overwriting - exiting"), std::string::npos) << run.log;
            // An exact match proves the old file was not truncated before the answer was read.
            EXPECT_EQ(ReadFile(dir / "out.m4a"), "precious");
        }
    }
}

// The device library is loaded by the runs that ask for a device, and by
// no other: a conversion of files does without it. The filter library is
// loaded by the runs that build a filter graph (and with the device
// library, which needs it), never by those that only answer or plan. The
// dynamic loader's own report of what it loaded tells; it goes to files of
// its own, since velmora-convert keeps its standard error from the
// libraries.
TEST(OpenE2E, DeviceAndFilterLibrariesOnlyWhenUsed)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    e2e::TempFolder dir;
    const std::string bin = VELMORA_BIN_DIR;
    const std::string input = media::MediaPath(media::kVideoAudioMp4);
    struct Row {
        const char *what;
        std::vector<std::string> command;
        bool devices;
        bool filters;
    };
    const Row rows[] = {
        {"a file through the engine",
         {bin + "/velmora-engine", "-hide_banner", "-i", input, "-f", "null", "-"},
         false,
         true},
        {"a file through the converter", {bin + "/velmora-convert", input, dir / "out"}, false, true},
        {"the converter's version", {bin + "/velmora-convert", "--version"}, false, false},
        {"the converter's help", {bin + "/velmora-convert", "--help"}, false, false},
        {"a batch's list of inputs",
         {bin + "/velmora-convert", "--print-inputs", "-d", dir / "out", input},
         false,
         false},
        {"a device input",
         {bin + "/velmora-engine", "-hide_banner", "-f", "lavfi", "-i", "testsrc=d=0.2:s=64x48", "-f", "null", "-"},
         true,
         true},
        {"the device listing", {bin + "/velmora-engine", "-hide_banner", "-devices"}, true, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::filesystem::path reports = dir / "loader";
        std::filesystem::remove_all(reports);
        std::filesystem::create_directory(reports);
        std::vector<std::string> command = {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + (reports / "run").string()};
        command.insert(command.end(), row.command.begin(), row.command.end());
        e2e::ProcessOptions options;
        options.cwd = dir.path();
        const e2e::RunResult run = e2e::RunProcess("/usr/bin/env", command, options);
        EXPECT_EQ(run.code, 0) << run.log;
        std::string loaded; // every process's report (run.PID)
        for (const auto &report : std::filesystem::directory_iterator(reports)) {
            std::ifstream in(report.path());
            loaded.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        ASSERT_NE(loaded.find("file=libavformat.so"), std::string::npos) << "no report of the loader";
        EXPECT_EQ(loaded.find("file=libavdevice.so") != std::string::npos, row.devices);
        EXPECT_EQ(loaded.find("file=libavfilter.so") != std::string::npos, row.filters);
    }
}

} // namespace
