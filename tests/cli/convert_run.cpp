/*
 * Builds the command line and environment for one converter run, carries it out under the time
 * limit, and reads back what it left on disk and on standard output. A spec starts in ConvertSpec,
 * gains its TMPDIR in Folders::Command, may have variables replaced by SetVariable, and then goes
 * to RunLimited. Failed expectations are recorded in the calling test, so the helpers work only
 * inside a running one.
 */
#include "cli/convert_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "support/media.h"

namespace fs = std::filesystem;

namespace cli_test {

std::string ConvertProgram()
{
    return std::string(VELMORA_BIN_DIR) + "/velmora-convert";
}

std::string Media(const char *name)
{
    const std::string path = media::MediaPath(name);
    // Not fatal: the path is returned even when the file is missing, and the test runs on.
    EXPECT_TRUE(fs::exists(path)) << "fixture " << path << " is missing";
    return path;
}

ProgramSpec ConvertSpec(const std::vector<std::string> &args)
{
    ProgramSpec program;
    program.argv = {ConvertProgram()};
    program.argv.insert(program.argv.end(), args.begin(), args.end());
    // Status texts in English whatever the locale of the run (tests of
    // other locales set their own).
    program.environment = {"ASAN_OPTIONS=detect_leaks=0", "LC_ALL=C"};
    return program;
}

void SetVariable(ProgramSpec &program, const std::string &entry)
{
    // The '=' stays in the name, so "LANG=zh_CN.UTF-8" searches for "LANG=" and leaves a
    // "LANGUAGE=" entry alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    for (std::string &mine : program.environment)
        if (mine.rfind(name, 0) == 0) {
            mine = entry;
            return;
        }
    program.environment.push_back(entry);
}

ProgramRun RunLimited(const ProgramSpec &program)
{
    ProgramRun run = RunProgram(program);
    EXPECT_FALSE(run.timedOut) << "velmora-convert did not end within the limit";
    return run;
}

Folders::Folders()
{
    fs::create_directory(out);
    fs::create_directory(temporary);
}

ProgramSpec Folders::Command(const std::vector<std::string> &args) const
{
    ProgramSpec program = ConvertSpec(args);
    program.environment.push_back("TMPDIR=" + temporary);
    return program;
}

std::vector<std::string> Entries(const std::string &folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> FilesBelow(const std::string &folder)
{
    std::vector<std::string> files;
    std::error_code error;
    // A folder that cannot be opened gives an empty list; an error during the walk ends it and
    // keeps the files found so far.
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it); it.increment(error))
        if (!it->is_directory()) files.push_back(fs::relative(it->path(), folder).string());
    std::sort(files.begin(), files.end());
    return files;
}

void ExpectResult(const std::string &path, const char *type)
{
    SCOPED_TRACE(path);
    const media::MediaInfo info = media::ProbeFile(path, false);
    ASSERT_TRUE(info.opened) << info.error;
    EXPECT_NE(info.First(type), nullptr);
    const std::vector<std::string> boxes = media::TopLevelBoxes(path);
    // Fatal, because boxes[1] below needs a second box; it leaves only this function, not the
    // calling test.
    ASSERT_GE(boxes.size(), 2u);
    EXPECT_EQ(boxes[1], "moov");
}

bool ReadProgressLine(const std::string &line, ProgressLine &p)
{
    std::string rest = line;
    p = ProgressLine{};
    if (rest.rfind("input=", 0) == 0) {
        const size_t space = rest.find(' ');
        if (space == std::string::npos || std::sscanf(rest.c_str(), "input=%d", &p.input) != 1) return false;
        rest = rest.substr(space + 1);
    }
    if (std::sscanf(rest.c_str(), "percent=%lf speed=%lf elapsed=%lf eta=%lf", &p.percent, &p.speed, &p.elapsed,
                    &p.eta) != 4)
        return false;
    char again[128];
    // sscanf ignores trailing text and accepts other spellings, so the numbers are printed again
    // and compared: "percent=5" parses but comes back as "percent=5.0" and is refused.
    std::snprintf(again, sizeof again, "percent=%.1f speed=%.2f elapsed=%.1f eta=%.1f", p.percent, p.speed, p.elapsed,
                  p.eta);
    return rest == again;
}

} // namespace cli_test
