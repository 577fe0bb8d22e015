// The desktop program's command line: --help and --version answer without a
// display, a missing display is said rather than aborted on, and a wrong
// option is refused.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_program.h"

TEST(VelmoraProgram, AnswersWithoutADisplay)
{
    const struct {
        const char *name;
        std::vector<std::string> arguments;
        bool display;
        int status;
        const char *out, *err; // the start of standard output / a part of standard error
    } rows[] = {
        {"--help", {"--help"}, false, 0, "Usage: velmora [OPTION]... [FILE]...\n", ""},
        {"-h", {"-h", "clip.mkv"}, false, 0, "Usage: velmora ", ""},
        {"--version", {"--version"}, false, 0, "velmora " VELMORA_VERSION "\n", ""},
        {"no display", {}, false, 1, "", "no display to open the window on"},
        {"unknown option", {"--frobnicate"}, true, 2, "", "Try 'velmora --help'"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        support::ProgramSpec program;
        program.argv = {VELMORA_APP_BIN_DIR "/velmora"};
        program.argv.insert(program.argv.end(), row.arguments.begin(), row.arguments.end());
        // No display of any kind, unless the row asks for Qt's offscreen one.
        program.environment = {"DISPLAY", "WAYLAND_DISPLAY",
                               row.display ? "QT_QPA_PLATFORM=offscreen" : "QT_QPA_PLATFORM"};
        program.limit = std::chrono::seconds(60);
        const support::ProgramRun run = support::RunProgram(program);
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.signal, 0) << "ended by a signal, not by an answer";
        EXPECT_EQ(run.code, row.status);
        if (*row.out) {
            EXPECT_EQ(run.out.rfind(row.out, 0), 0u) << run.out;
        } else {
            EXPECT_EQ(run.out, "");
        }
        EXPECT_NE(run.err.find(row.err), std::string::npos) << run.err;
        if (row.status == 0) {
            EXPECT_EQ(run.err, "");
        }
    }
}
