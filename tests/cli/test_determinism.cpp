// A result depends on its input and settings alone: the same input gives the
// same bytes in a fresh process, after other inputs in the same worker, and
// whatever the memory the process is handed held before. MALLOC_PERTURB_
// makes the C library fill what malloc hands out and what free takes back
// with a byte of its choosing (and the sanitizer build's allocator is told
// the same), so a conversion that reads a byte nobody wrote gives other
// bytes under it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/convert_run.h"
#include "support/media.h"
#include "support/temp_folder.h"

using namespace cli_test;

namespace {

// The environment entries that fill fresh and freed memory with `byte`.
std::vector<std::string> FilledMemory(int byte)
{
    const char *asan = std::getenv("ASAN_OPTIONS");
    std::string options = asan && *asan ? std::string(asan) + ":" : "";
    options += "detect_leaks=0:malloc_fill_byte=" + std::to_string(byte) + ":max_malloc_fill_size=1073741824";
    return {"MALLOC_PERTURB_=" + std::to_string(byte), "ASAN_OPTIONS=" + options};
}

} // namespace

TEST(ConvertDeterminism, TheSameInputGivesTheSameBytes)
{
    const Folders folders;
    // A picture scaled from 320 to 480 pixels wide (lines of 480 pixels
    // padded for alignment; the width at which libx264's AVX-512 routines
    // read memory they never wrote) with its sound; a 5.1 sound at 48 kHz
    // resampled to stereo at 44.1 kHz. Each comes after another input in
    // the worker's row.
    const std::vector<std::pair<const char *, const char *>> inputs = {
        {media::kTexturedMkv, "textured.mp4"},
        {media::kAudio51M4a, "audio_5_1.m4a"},
    };
    struct Row {
        std::string name;
        std::vector<std::string> args; // before the inputs
        std::vector<std::string> environment;
        bool batch; // all inputs through one worker, each after another
    };
    const std::vector<Row> rows = {
        {"fresh process", {}, {}, false},
        {"after another input in the same worker", {"--jobs", "1"}, {}, true},
        {"MALLOC_PERTURB_=85", {}, FilledMemory(85), false},
        {"MALLOC_PERTURB_=170", {}, FilledMemory(170), false},
    };
    std::vector<std::string> reference(inputs.size());
    for (size_t r = 0; r < rows.size(); r++) {
        const Row &row = rows[r];
        SCOPED_TRACE(row.name);
        const std::string out = folders.work / ("row" + std::to_string(r));
        std::vector<std::vector<std::string>> commands;
        if (row.batch) {
            std::vector<std::string> args = row.args;
            args.insert(args.end(), {"-d", out});
            for (const auto &[fixture, result] : inputs) {
                // The one before it: another picture size, another sound.
                args.push_back(Media(fixture == inputs[0].first ? media::kSize854x480 : media::kAudioMp3));
                args.push_back(Media(fixture));
            }
            commands.push_back(args);
        } else {
            for (const auto &input : inputs) commands.push_back({Media(input.first), out});
        }
        for (const std::vector<std::string> &args : commands) {
            ProgramSpec program = folders.Command(args);
            for (const std::string &entry : row.environment) SetVariable(program, entry);
            const ProgramRun run = RunLimited(program);
            ASSERT_EQ(run.code, 0) << run.err;
        }
        for (size_t i = 0; i < inputs.size(); i++) {
            SCOPED_TRACE(inputs[i].second);
            const std::string bytes = support::ReadWholeFile(out + "/" + inputs[i].second);
            ASSERT_FALSE(bytes.empty());
            if (r == 0) {
                reference[i] = bytes;
            } else {
                EXPECT_TRUE(bytes == reference[i]) << "the result differs from the fresh process's";
            }
        }
    }
}
