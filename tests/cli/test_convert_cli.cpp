// velmora-convert through its front door, as a person or a script runs it:
// what it prints line by line, its exit statuses, the protection of existing
// files, batches, parallel jobs and stops by signal. Each run has a time
// limit, so a hang fails instead of stalling.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "support/hold.h"
#include "support/media.h"
#include "support/run_program.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using support::ProgramRun;
using support::ProgramSpec;
using support::RunProgram;

namespace {

const std::string kConvert = std::string(VELMORA_BIN_DIR) + "/velmora-convert";
const std::string kMp4Done = "生成mp4文件成功";
const std::string kMp4Failed = "生成mp4文件失败";
const std::string kM4aDone = "生成m4a文件成功";
const std::string kM4aFailed = "生成m4a文件失败";
const std::string kUnrecognised = "输入文件无法识别";
const std::string kSkipped = "已存在，跳过";

// The line about one input under the Chinese locale of these runs:
// "TEXT：INPUT -> RESULT", without the arrow when there is no result.
std::string Told(const std::string &text, const std::string &input, const std::string &result = "")
{
    return text + "：" + input + (result.empty() ? "" : " -> " + result);
}

// Leak reports of the sanitizer runtime would add lines to standard error.
const char *const kQuietRuntime = "ASAN_OPTIONS=detect_leaks=0";
// The texts above are those of a Chinese locale, whatever the locale of the
// run (the English ones are tested with the batches).
const char *const kChineseLocale = "LC_ALL=zh_CN.UTF-8";

ProgramSpec ConvertSpec(const std::vector<std::string> &args)
{
    ProgramSpec program;
    program.argv = {kConvert};
    program.argv.insert(program.argv.end(), args.begin(), args.end());
    program.environment = {kQuietRuntime, kChineseLocale};
    return program;
}

ProgramRun RunLimited(const ProgramSpec &program)
{
    ProgramRun run = RunProgram(program);
    EXPECT_FALSE(run.timedOut) << "velmora-convert did not end within the limit";
    return run;
}

ProgramRun Convert(const std::vector<std::string> &args)
{
    return RunLimited(ConvertSpec(args));
}

// A generated test file; a missing one fails the test.
std::string Media(const char *name)
{
    const std::string path = media::MediaPath(name);
    EXPECT_TRUE(fs::exists(path)) << "fixture " << path << " is missing";
    return path;
}

std::string Bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

ino_t Inode(const std::string &path)
{
    struct stat s {};
    return stat(path.c_str(), &s) == 0 ? s.st_ino : 0;
}

std::vector<std::string> Entries(const std::string &folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A result that plays: it opens, has a stream of `type`, and its index
// stands in front of the media data.
void ExpectResult(const std::string &path, const char *type)
{
    SCOPED_TRACE(path);
    const media::MediaInfo info = media::ProbeFile(path, false);
    ASSERT_TRUE(info.opened) << info.error;
    EXPECT_NE(info.First(type), nullptr);
    const std::vector<std::string> boxes = media::TopLevelBoxes(path);
    ASSERT_GE(boxes.size(), 2u);
    EXPECT_EQ(boxes[1], "moov");
}

// True when `text` holds the fragments in this order.
bool HasInOrder(const std::string &text, const std::vector<std::string> &fragments)
{
    size_t at = 0;
    for (const std::string &fragment : fragments) {
        at = text.find(fragment, at);
        if (at == std::string::npos) return false;
        at += fragment.size();
    }
    return true;
}

struct ProgressLine {
    int input = 0; // 0 without "input=K "
    double percent = 0, speed = 0, elapsed = 0, eta = 0;
};

// Reads a --progress line, strictly: "[input=K ]percent=P speed=S
// elapsed=E eta=R" with one decimal (two for the speed). False for any
// other line.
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
    std::snprintf(again, sizeof again, "percent=%.1f speed=%.2f elapsed=%.1f eta=%.1f", p.percent, p.speed, p.elapsed,
                  p.eta);
    return rest == again;
}

// Percentages of the progress lines (of one input when `input` > 0).
std::vector<double> Percentages(const std::vector<std::string> &lines, int input = 0)
{
    std::vector<double> values;
    for (const std::string &line : lines) {
        ProgressLine p;
        if (ReadProgressLine(line, p) && (input == 0 || p.input == input)) values.push_back(p.percent);
    }
    return values;
}

std::vector<std::string> WithoutProgress(const std::vector<std::string> &lines)
{
    std::vector<std::string> rest;
    ProgressLine p;
    for (const std::string &line : lines)
        if (!ReadProgressLine(line, p)) rest.push_back(line);
    return rest;
}

// A work folder with an output folder and a private temporary folder (the
// program's TMPDIR), both empty.
struct Folders {
    support::TempFolder work{"cli"};
    const std::string out = work / "out";
    const std::string temporary = work / "tmp";
    Folders()
    {
        fs::create_directory(out);
        fs::create_directory(temporary);
    }
};

// velmora-convert with `args`, its temporary files in folders.temporary.
ProgramSpec SpecIn(const Folders &folders, const std::vector<std::string> &args)
{
    ProgramSpec program = ConvertSpec(args);
    program.environment.push_back("TMPDIR=" + folders.temporary);
    return program;
}

// A watch that holds the program at each of `counts` (frames written) in
// turn and lets it go on once `shown` (what it has shown so far) grew since
// the last release: every hold adds at least one step to what it shows,
// however fast the machine converts.
std::function<void(const ProgramRun &, int)> ShowAtEachHold(const support::HoldFolder &hold,
                                                            std::vector<int64_t> counts,
                                                            std::function<size_t(const ProgramRun &)> shown)
{
    auto next = std::make_shared<size_t>(0);
    auto before = std::make_shared<size_t>(0);
    return [&hold, counts = std::move(counts), shown = std::move(shown), next, before](const ProgramRun &sofar, int) {
        if (*next >= counts.size()) return;
        const size_t now = shown(sofar);
        if (now <= *before || hold.HeldAt(counts[*next]).empty()) return;
        *before = now;
        ++*next;
        hold.ReleaseAll();
    };
}

} // namespace

TEST(ConvertCli, QuietOutputLineByLine)
{
    support::TempFolder work("cli");
    const std::string out = work / "out";
    fs::create_directory(out);
    struct Row {
        const char *what;
        std::vector<std::string> args;
        int code;
        std::vector<std::string> out; // standard output, line by line
        std::vector<std::string> err; // fragments, in order, of the one line on standard error; empty: nothing
        bool withoutFileOverride = false;
    };
    const Row rows[] = {
        {"video",
         {Media(media::kVideoAudioMkv), out},
         0,
         {Told(kMp4Done, Media(media::kVideoAudioMkv), out + "/video_audio.mp4")},
         {}},
        {"audio, named",
         {Media(media::kAudioWav), out, "sound"},
         0,
         {Told(kM4aDone, Media(media::kAudioWav), out + "/sound.m4a")},
         {}},
        {"NAME with the result's extension",
         {Media(media::kAudioWav), out, "named.m4a"},
         0,
         {Told(kM4aDone, Media(media::kAudioWav), out + "/named.m4a")},
         {}},
        {"OUTPUT naming the result file",
         {Media(media::kAudioWav), out + "/file.M4A"},
         0,
         {Told(kM4aDone, Media(media::kAudioWav), out + "/file.m4a")},
         {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ProgramSpec program = ConvertSpec(row.args);
        program.withoutFileOverride = row.withoutFileOverride;
        const ProgramRun run = RunLimited(program);
        EXPECT_EQ(run.code, row.code) << run.err;
        EXPECT_EQ(run.outLines(), row.out);
        if (row.err.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            ASSERT_EQ(run.errLines().size(), 1u) << run.err;
            EXPECT_EQ(run.errLines()[0].rfind(row.err.front(), 0), 0u) << run.err;
            EXPECT_TRUE(HasInOrder(run.errLines()[0], row.err)) << run.err;
        }
    }
    ExpectResult(out + "/video_audio.mp4", "video");
    ExpectResult(out + "/sound.m4a", "audio");
    EXPECT_EQ(Entries(out), (std::vector<std::string>{"file.m4a", "named.m4a", "sound.m4a", "video_audio.mp4"}));
}

namespace {

std::string ReplaceAll(std::string text, const std::string &mark, const std::string &value)
{
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
        text.replace(at, mark.size(), value);
    return text;
}

// True when `text` holds no English sentence: no two ASCII words in a row.
bool NoAsciiSentence(const std::string &text)
{
    static const std::regex kWords("[A-Za-z]{2,}[ ,.;:]+[A-Za-z]{2,}");
    return !std::regex_search(text, kWords);
}

} // namespace

// The job's failure codes, each produced for real through velmora-convert:
// the code on the --progress status line ("status=failed reason=TOKEN"),
// and its words on standard error in Chinese and in English, from the one
// catalogue both front ends read. The Chinese words hold no English
// sentence once the paths and the system's or libraries' words are taken
// out. Each run leaves nothing in either folder. The small file systems are
// tmpfs mounts in a private mount namespace (root).
TEST(ConvertCli, FailureCodesInBothLanguages)
{
    const bool root = geteuid() == 0;
    struct Row {
        const char *what;
        const char *setup; // shell commands before the program runs ($OUT, $TMP: the folders; $IN: the input)
        bool mounts;       // the setup mounts a file system (needs root)
        bool withoutFileOverride;
        const char *fixture;           // the input; null: a folder, "removed": a file that is gone
        std::string name;              // NAME, or empty
        bool inputInOut;               // the input is a copy in the output folder, named like the result
        std::string status;            // the status line
        std::vector<std::string> zh;   // fragments, in order, of the reason in Chinese ("$OUT" etc. expanded)
        std::vector<std::string> en;   // the same in English
        std::vector<std::string> kept; // parts of the Chinese line that are paths or foreign words
        bool stop = false;             // SIGTERM once the run is held at its fifth frame
    };
    const Row rows[] = {
        {"file size limit", "ulimit -f 16", false, false, media::kAudioWav, "", false,
         "status=failed reason=file-size-limit", {"结果超过了允许的最大文件大小。"},
         {"The result went past the file-size limit."}, {}},
        {"full output folder", "mount -t tmpfs -o size=16k velmora-full \"$OUT\"", true, false, media::kAudioWav, "",
         false, "status=failed reason=disk-full", {"输出文件夹“$OUT”所在的磁盘已满。"},
         {"The disk of the output folder “$OUT” is full."}, {"$OUT"}},
        {"full temporary folder", "mount -t tmpfs -o size=16k velmora-full \"$TMP\"", true, false, media::kAudioWav, "",
         false, "status=failed reason=disk-full-temporary", {"临时文件夹“$TMP”所在的磁盘已满。"},
         {"The disk of the temporary folder “$TMP” is full."}, {"$TMP"}},
        {"read-only output folder", "mount -t tmpfs -o ro,size=16k velmora-ro \"$OUT\"", true, false, media::kAudioWav,
         "", false, "status=failed reason=read-only", {"输出文件夹“$OUT”是只读的。"},
         {"The output folder “$OUT” is read-only."}, {"$OUT"}},
        {"output folder without write permission", "chmod 555 \"$OUT\"", false, true, media::kAudioWav, "", false,
         "status=failed reason=not-writable", {"无法写入输出文件夹“$OUT”。系统报告：Permission denied"},
         {"Cannot write in the output folder “$OUT”. The system reported: Permission denied"},
         {"$OUT", "Permission denied"}},
        {"output is the input", "true", false, false, media::kAudioWav, "", true,
         "status=failed reason=output-is-input", {"输出文件“$OUT/audio.m4a”就是输入文件本身。"},
         {"The output “$OUT/audio.m4a” is the input file itself."}, {"$OUT/audio.m4a"}},
        {"a line break in NAME", "true", false, false, media::kAudioWav, "two\nlines", false,
         "status=failed reason=bad-name", {"输出文件名“two\\nlines”不是普通的文件名"},
         {"The output name “two\\nlines” is not a plain file name"}, {"two\\nlines"}},
        {"NAME too long", "true", false, false, media::kAudioWav, std::string(300, 'n'), false,
         "status=failed reason=name-too-long", {"输出文件名“nnn", ".m4a”超过了该文件夹允许的长度（255 字节）。"},
         {"The output name “nnn", ".m4a” is longer than the folder allows (255 bytes)."}, {std::string(300, 'n')}},
        {"a removed input", "true", false, false, "removed", "", false, "status=failed reason=not-found",
         {"找不到输入文件。"}, {"The input was not found."}, {}},
        {"an input without read permission", "chmod 0 \"$IN\"", false, true, media::kAudioWav, "", false,
         "status=failed reason=unreadable", {"无法读取输入文件。系统报告：Permission denied"},
         {"The input cannot be read. The system reported: Permission denied"}, {"Permission denied"}},
        {"not a media file", "true", false, false, media::kGarbageFile, "", false, "status=not-media reason=not-media",
         {"输入文件不是可以转换的媒体文件。媒体库报告："},
         {"The input is not a media file that can be converted. The media libraries reported: "}, {}},
        {"a MIDI file", "true", false, false, media::kMidiFile, "", false, "status=not-media reason=no-decoder",
         {"此处无法解码输入文件：没有能读取MIDI的解码器或合成器。"},
         {"The input cannot be decoded here: nothing here reads MIDI (no decoder or synthesiser)."}, {"MIDI"}},
        {"a stop", "true", false, false, media::kAudioWav, "", false, "status=stopped", {"已停止。"}, {"Stopped."}, {},
         true},
    };
    for (const Row &row : rows) {
        if (row.mounts && !root) {
            std::printf("\"%s\" skipped: mounting a small file system needs root\n", row.what);
            continue;
        }
        for (const bool chinese : {true, false}) {
            SCOPED_TRACE(std::string(row.what) + (chinese ? ", Chinese" : ", English"));
            const Folders folders;
            const bool removed = row.fixture && std::string(row.fixture) == "removed";
            std::string input = !row.fixture ? folders.work / "folder.wav" : removed ? "" : Media(row.fixture);
            if (!row.fixture) fs::create_directory(input);
            if (row.inputInOut || removed || row.withoutFileOverride) {
                const std::string copy = row.inputInOut ? folders.out + "/audio.m4a" : folders.work / "input.wav";
                fs::copy_file(Media(media::kAudioWav), copy);
                input = copy;
                if (!row.inputInOut && !row.withoutFileOverride) fs::remove(copy);
            }
            ProgramSpec program;
            program.argv = {"/bin/sh", "-c", std::string(row.setup) + " && exec \"$@\"", "sh", kConvert, "--progress",
                            input,     folders.out};
            if (row.mounts) program.argv.insert(program.argv.begin(), {"/usr/bin/unshare", "--mount"});
            if (!row.name.empty()) program.argv.push_back(row.name);
            program.environment = {kQuietRuntime, chinese ? kChineseLocale : "LC_ALL=en_US.UTF-8",
                                   "OUT=" + folders.out,   "TMP=" + folders.temporary,
                                   "IN=" + input,          "TMPDIR=" + folders.temporary};
            program.withoutFileOverride = row.withoutFileOverride;
            const support::HoldFolder hold;
            bool sent = false;
            if (row.stop) {
                program.environment.push_back(hold.Variable({5}));
                program.watch = [&](const ProgramRun &, int pid) {
                    if (sent || hold.HeldAt(5).empty()) return;
                    kill(pid, SIGTERM);
                    sent = true;
                };
            }
            const ProgramRun run = RunLimited(program);
            EXPECT_EQ(sent, row.stop);
            if (row.mounts && run.code != 1 && run.err.find("mount") != std::string::npos) {
                std::printf("\"%s\" skipped: mounting is not allowed here (%s)\n", row.what, run.err.c_str());
                break;
            }
            EXPECT_EQ(run.code, row.stop ? 130 : 1) << run.err;
            EXPECT_EQ(WithoutProgress(run.outLines()), std::vector<std::string>{row.status}) << run.out;
            ASSERT_EQ(run.errLines().size(), 1u) << run.err;
            const std::string line = run.errLines()[0];
            const std::string lead = "velmora-convert: " + input + ": ";
            EXPECT_EQ(line.rfind(lead, 0), 0u) << line;
            std::vector<std::string> words = chinese ? row.zh : row.en;
            for (std::string &fragment : words)
                fragment = ReplaceAll(ReplaceAll(fragment, "$OUT", folders.out), "$TMP", folders.temporary);
            EXPECT_TRUE(HasInOrder(line, words)) << line;
            if (chinese) {
                std::string reason = line.substr(std::min(lead.size(), line.size()));
                for (std::string part : row.kept) {
                    part = ReplaceAll(ReplaceAll(part, "$OUT", folders.out), "$TMP", folders.temporary);
                    for (size_t at; (at = reason.find(part)) != std::string::npos;) reason.erase(at, part.size());
                }
                // What the libraries reported stands after the lead, to the end.
                const size_t detail = reason.find("媒体库报告：");
                if (detail != std::string::npos) reason.erase(detail);
                EXPECT_TRUE(NoAsciiSentence(reason)) << line;
            }
            chmod(folders.out.c_str(), 0755);
            // A mount went with its namespace; nothing was written beneath it.
            EXPECT_EQ(Entries(folders.out),
                      row.inputInOut ? std::vector<std::string>{"audio.m4a"} : std::vector<std::string>{});
            EXPECT_EQ(Entries(folders.temporary), std::vector<std::string>{});
        }
    }
}

// The machine lines rise to 100: the run is held at three frames in turn,
// and each hold shows a percentage of its own.
TEST(ConvertCli, ProgressLinesRiseTo100)
{
    support::TempFolder work("cli");
    const support::HoldFolder hold;
    const std::vector<int64_t> counts = {100, 300, 500};
    ProgramSpec program = ConvertSpec({"--progress", Media(media::kLongVideoMkv), work.path()});
    program.environment.push_back(hold.Variable(counts));
    program.watch =
        ShowAtEachHold(hold, counts, [](const ProgramRun &sofar) { return Percentages(sofar.outLines()).size(); });
    const ProgramRun run = RunLimited(program);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> lines = run.outLines();
    const std::vector<double> percent = Percentages(lines);
    ASSERT_GE(percent.size(), counts.size() + 1) << run.out;
    EXPECT_TRUE(std::is_sorted(percent.begin(), percent.end())) << run.out;
    EXPECT_EQ(std::adjacent_find(percent.begin(), percent.end()), percent.end()) << "a line repeats\n" << run.out;
    EXPECT_EQ(percent.back(), 100.0);
    EXPECT_LT(percent.front(), 100.0);
    // Every progress line comes before the status line, which has the path.
    ASSERT_EQ(lines.size(), percent.size() + 1) << run.out;
    EXPECT_EQ(lines.back(), "status=converted path=" + work / "long_640x480.mp4");
    ProgressLine last;
    ASSERT_TRUE(ReadProgressLine(lines[lines.size() - 2], last));
    EXPECT_EQ(last.eta, 0.0) << "eta at the end";
    EXPECT_GT(last.speed, 0.0);
}

TEST(ConvertCli, ExistingTargetIsSafe)
{
    const std::string old = "an older file that must survive";
    struct Row {
        const char *what;
        std::vector<std::string> options;
        int code;
        bool kept;                    // the old file is still there, same bytes and same inode
        std::vector<std::string> err; // fragments of the one line on standard error; empty: nothing
    };
    const Row rows[] = {
        {"refused by default",
         {},
         1,
         true,
         {"velmora-convert: ", "输出文件“", "/video_audio.mp4”已存在", "使用 --overwrite 可以替换它"}},
        {"--overwrite", {"--overwrite"}, 0, false, {}},
        {"--skip-existing", {"--skip-existing"}, 0, true, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        support::TempFolder work("cli");
        const std::string target = work / "video_audio.mp4";
        std::ofstream(target) << old;
        const ino_t inode = Inode(target);
        std::vector<std::string> args = row.options;
        args.insert(args.end(), {Media(media::kVideoAudioMkv), work.path()});
        const ProgramRun run = Convert(args);
        EXPECT_EQ(run.code, row.code) << run.err;
        if (row.err.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            ASSERT_EQ(run.errLines().size(), 1u) << run.err;
            EXPECT_TRUE(HasInOrder(run.errLines()[0], row.err)) << run.err;
        }
        if (row.kept) {
            EXPECT_EQ(Bytes(target), old);
            EXPECT_EQ(Inode(target), inode);
        } else {
            ExpectResult(target, "video");
        }
        // Nothing else appears beside it (no partial file).
        EXPECT_EQ(Entries(work.path()), std::vector<std::string>{"video_audio.mp4"});
        if (row.code == 0) {
            const std::vector<std::string> printed =
                std::vector<std::string>{Told(row.kept ? kSkipped : kMp4Done, Media(media::kVideoAudioMkv), target)};
            EXPECT_EQ(run.outLines(), printed);
        }
    }
}

TEST(ConvertCli, ThreeInputsWithTheMiddleOneBroken)
{
    support::TempFolder work("cli");
    const std::string out = work / "out";
    fs::create_directory(out);
    const ProgramRun run =
        Convert({"-d", out, Media(media::kVideoAudioMkv), Media(media::kGarbageFile), Media(media::kAudioWav)});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.outLines(),
              (std::vector<std::string>{Told(kMp4Done, Media(media::kVideoAudioMkv), out + "/video_audio.mp4"),
                                        Told(kUnrecognised, Media(media::kGarbageFile)),
                                        Told(kM4aDone, Media(media::kAudioWav), out + "/audio.m4a")}));
    const std::vector<std::string> err = run.errLines();
    ASSERT_EQ(err.size(), 2u) << run.err;
    EXPECT_TRUE(HasInOrder(err[0], {"velmora-convert: ", "garbage.mp4: "})) << run.err;
    EXPECT_EQ(err[1], "velmora-convert: 3 个输入：2 个已转换，0 个已跳过，1 个失败");
    EXPECT_EQ(Entries(out), (std::vector<std::string>{"audio.m4a", "video_audio.mp4"}));
    ExpectResult(out + "/video_audio.mp4", "video");
    ExpectResult(out + "/audio.m4a", "audio");

    // Run again with --skip-existing: the two results count as done, the
    // broken input fails again.
    const ProgramRun again = Convert({"--skip-existing", "-d", out, Media(media::kVideoAudioMkv),
                                      Media(media::kGarbageFile), Media(media::kAudioWav)});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.outLines(),
              (std::vector<std::string>{Told(kSkipped, Media(media::kVideoAudioMkv), out + "/video_audio.mp4"),
                                        Told(kUnrecognised, Media(media::kGarbageFile)),
                                        Told(kSkipped, Media(media::kAudioWav), out + "/audio.m4a")}));
    ASSERT_FALSE(again.errLines().empty());
    EXPECT_EQ(again.errLines().back(), "velmora-convert: 3 个输入：0 个已转换，2 个已跳过，1 个失败");
}

TEST(ConvertCli, FourInputsTwoAtOnce)
{
    const Folders folders;
    const std::string &out = folders.out;
    ProgramSpec program =
        SpecIn(folders, {"--jobs", "2", "--progress", "-d", out, Media(media::kLongVideoMkv),
                         Media(media::kVideoAudioMkv), Media(media::kAudioWav), Media(media::kVideoOnlyMp4)});
    // The first two inputs are held at once, each at its tenth frame, until
    // both have shown a line; the later ones are let go at once.
    const support::HoldFolder hold;
    program.environment.push_back(hold.Variable({10}));
    bool both = false;
    program.watch = [&](const ProgramRun &sofar, int) {
        if (!both) {
            const bool shown = sofar.out.find("input=1 percent=") != std::string::npos &&
                               sofar.out.find("input=2 percent=") != std::string::npos;
            both = shown && hold.HeldAt(10).size() == 2;
        }
        if (both) hold.ReleaseAll();
    };
    const ProgramRun run = RunLimited(program);
    EXPECT_TRUE(both) << "the first two inputs were never held together\n" << run.out;
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.errLines(), std::vector<std::string>{"velmora-convert: 4 个输入：4 个已转换，0 个已跳过，0 个失败"});
    EXPECT_EQ(Entries(out),
              (std::vector<std::string>{"audio.m4a", "long_640x480.mp4", "video_audio.mp4", "video_only.mp4"}));
    ExpectResult(out + "/long_640x480.mp4", "video");
    ExpectResult(out + "/audio.m4a", "audio");
    EXPECT_EQ(Entries(folders.temporary), std::vector<std::string>{});

    // Each input's status line, in the order the inputs ended.
    std::vector<std::string> rest = WithoutProgress(run.outLines());
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"input=1 status=converted path=" + out + "/long_640x480.mp4",
                                              "input=2 status=converted path=" + out + "/video_audio.mp4",
                                              "input=3 status=converted path=" + out + "/audio.m4a",
                                              "input=4 status=converted path=" + out + "/video_only.mp4"}))
        << run.out;

    // The second input ran while the first did: its lines come before the
    // first one's 100%.
    const std::vector<std::string> lines = run.outLines();
    const auto firstDone = std::find_if(lines.begin(), lines.end(),
                                        [](const std::string &l) { return l.rfind("input=1 percent=100.0 ", 0) == 0; });
    const auto secondSeen =
        std::find_if(lines.begin(), lines.end(), [](const std::string &l) { return l.rfind("input=2 ", 0) == 0; });
    ASSERT_NE(firstDone, lines.end()) << run.out;
    ASSERT_NE(secondSeen, lines.end()) << run.out;
    EXPECT_LT(secondSeen - lines.begin(), firstDone - lines.begin()) << run.out;
    for (int input = 1; input <= 4; input++) {
        SCOPED_TRACE(input);
        const std::vector<double> percent = Percentages(lines, input);
        ASSERT_FALSE(percent.empty());
        EXPECT_TRUE(std::is_sorted(percent.begin(), percent.end()));
        EXPECT_EQ(percent.back(), 100.0);
    }
}

// One input's process dies at once, without cleaning up, as in a crash: the
// others finish, its temporary files and the partial file beside its target
// go, the batch fails.
TEST(ConvertCli, ADeadInputProcessDoesNotTakeTheBatchDown)
{
    const Folders folders;
    const std::string &out = folders.out;
    // As the killed process would leave it while publishing, and a look-alike
    // that is no partial file of the job.
    std::ofstream(out + "/.long_640x480.mp4.Zq3xK9pA.part") << "partial";
    std::ofstream(out + "/.long_640x480.mp4.part") << "someone else's";
    ProgramSpec program = SpecIn(folders, {"--jobs", "2", "--progress", "-d", out, Media(media::kLongVideoMkv),
                                           Media(media::kVideoAudioMkv), Media(media::kAudioWav)});
    // Both converting processes held mid-run; the first one (input 1) is
    // killed there, every other hold is let go.
    const support::HoldFolder hold;
    program.environment.push_back(hold.Variable({50}));
    bool killed = false;
    program.watch = [&](const ProgramRun &sofar, int pid) {
        if (!killed) {
            const std::vector<int> children = support::ChildrenOf(pid);
            if (sofar.out.find("input=1 percent=") == std::string::npos || hold.HeldAt(50).size() < 2 ||
                children.empty())
                return;
            kill(children.front(), SIGKILL);
            killed = true;
        }
        hold.ReleaseAll();
    };
    const ProgramRun run = RunLimited(program);
    ASSERT_TRUE(killed) << run.out;
    EXPECT_EQ(run.code, 1) << run.err;
    const std::vector<std::string> err = run.errLines();
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), "velmora-convert: 3 个输入：2 个已转换，0 个已跳过，1 个失败");
    EXPECT_NE(run.err.find("long_640x480.mkv: 转换进程因信号 9（"), std::string::npos) << run.err;
    EXPECT_EQ(Entries(out), (std::vector<std::string>{".long_640x480.mp4.part", "audio.m4a", "video_audio.mp4"}));
    EXPECT_EQ(Entries(folders.temporary), std::vector<std::string>{});
}

TEST(ConvertCli, StopBySignalLeavesNothing)
{
    struct Row {
        const char *what;
        int signal;
        bool group; // to the whole process group, as a terminal's Ctrl+C; else to the program alone
        bool batch; // three inputs, two at once
    };
    const Row rows[] = {
        {"one input, SIGINT", SIGINT, false, false},
        {"one input, SIGTERM", SIGTERM, false, false},
        {"batch, Ctrl+C", SIGINT, true, true},
        {"batch, SIGTERM to the program", SIGTERM, false, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const Folders folders;
        const support::TempFolder &work = folders.work;
        const std::string &out = folders.out;
        std::vector<std::string> args = {"--progress"};
        if (row.batch) {
            args.insert(args.end(), {"--jobs", "2", "-d", out});
            for (const char *name : {"a.mkv", "b.mkv", "c.mkv"}) {
                fs::copy_file(Media(media::kLongVideoMkv), work / name);
                args.push_back(work / name);
            }
        } else {
            args.insert(args.end(), {Media(media::kLongVideoMkv), out});
        }
        ProgramSpec program = SpecIn(folders, args);
        // Once every converting process is held mid-run: the input, or the
        // batch's first two.
        const support::HoldFolder hold;
        program.environment.push_back(hold.Variable({50}));
        bool sent = false;
        program.watch = [&](const ProgramRun &, int pid) {
            if (sent || hold.HeldAt(50).size() < (row.batch ? 2u : 1u)) return;
            kill(row.group ? -pid : pid, row.signal);
            sent = true;
        };
        const ProgramRun run = RunLimited(program);
        ASSERT_TRUE(sent) << run.out;
        EXPECT_EQ(run.code, 130) << run.err;
        EXPECT_EQ(Entries(out), std::vector<std::string>{});
        EXPECT_EQ(Entries(folders.temporary), std::vector<std::string>{});
        const std::vector<std::string> err = run.errLines();
        ASSERT_FALSE(err.empty());
        if (row.batch) {
            EXPECT_EQ(err.back(),
                      std::string("velmora-convert: 3 个输入：0 个已转换，0 个已跳过，0 个失败，2 个已停止，"
                                  "1 个未开始（") +
                          (row.signal == SIGINT ? "SIGINT）" : "SIGTERM）"));
        } else {
            EXPECT_EQ(err, std::vector<std::string>{"velmora-convert: " + Media(media::kLongVideoMkv) + ": 已停止。"});
            EXPECT_EQ(WithoutProgress(run.outLines()), std::vector<std::string>{"status=stopped"});
        }
    }
}

namespace {

// True once `pid` catches `signal` (its handler is installed), read from
// /proc; false when the process is gone.
bool Catches(int pid, int signal)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (signal - 1)) & 1;
    }
    return false;
}

} // namespace

// A stop as soon as the program can take it: its handlers are in place
// before it writes anything, and the stop ends it with 130 and nothing left.
TEST(ConvertCli, StopRightAtStart)
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        const Folders folders;
        ProgramSpec program = SpecIn(folders, {Media(media::kLongVideoMkv), folders.out});
        // The folders are watched from before the start: a file made there
        // while the handler is still missing was written before it (the
        // look at the folders comes first, then the look at the handler;
        // the program may write after that, which proves nothing).
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        for (const std::string &folder : {folders.out, folders.temporary})
            inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO);
        bool sent = false;
        program.started = [&](int pid) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!sent && std::chrono::steady_clock::now() < deadline) {
                char events[4096];
                const bool written = read(watch, events, sizeof events) > 0;
                if (Catches(pid, signal)) {
                    sent = kill(pid, signal) == 0;
                } else if (written) {
                    ADD_FAILURE() << "written before the handlers";
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        };
        const ProgramRun run = RunLimited(program);
        ASSERT_TRUE(sent) << run.err;
        EXPECT_EQ(run.code, 130) << "signal " << run.signal << "\n" << run.err;
        EXPECT_EQ(Entries(folders.out), std::vector<std::string>{});
        EXPECT_EQ(Entries(folders.temporary), std::vector<std::string>{});
        close(watch);
    }
}

// A signal ignored when velmora-convert starts (nohup, a shell's background
// job) stays ignored: the conversion goes on to its end.
TEST(ConvertCli, InheritedIgnoredSignalsStayIgnored)
{
    for (const int signal : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        const Folders folders;
        ProgramSpec program = SpecIn(folders, {"--progress", Media(media::kLongVideoMkv), folders.out});
        program.ignoredSignals = {signal};
        // The signal comes while the run is held mid-way; an ignored signal
        // is gone once kill() returns, and the run is then let go.
        const support::HoldFolder hold;
        program.environment.push_back(hold.Variable({50}));
        bool sent = false;
        program.watch = [&](const ProgramRun &, int pid) {
            if (sent || hold.HeldAt(50).empty()) return;
            sent = kill(pid, signal) == 0;
            hold.ReleaseAll();
        };
        const ProgramRun run = RunLimited(program);
        ASSERT_TRUE(sent) << run.out;
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(WithoutProgress(run.outLines()),
                  (std::vector<std::string>{"status=converted path=" + folders.out + "/long_640x480.mp4"}));
        ExpectResult(folders.out + "/long_640x480.mp4", "video");
    }
}

// velmora-faststart stopped in the middle of its copy: exit 130, no partial
// file and no output; nothing but the input in the folder. The copy is held
// after its first block (of three) until the signal has ended it.
TEST(FastStartCli, StopMidCopyLeavesNothing)
{
    // ftyp, a 96 MiB mdat (a hole: quick to make) and a moov with one chunk
    // offset.
    auto box = [](const char *type, const std::string &payload) {
        const uint32_t size = uint32_t(8 + payload.size());
        std::string bytes;
        for (int shift = 24; shift >= 0; shift -= 8) bytes += char((size >> shift) & 0xff);
        return bytes + type + payload;
    };
    const std::string ftyp = box("ftyp", std::string("isom\0\0\0\1isom", 12));
    const std::string stco = box("stco", std::string("\0\0\0\0\0\0\0\1\0\0\0\x20", 12));
    const std::string moov = box("moov", box("trak", box("mdia", box("minf", box("stbl", stco)))));
    const uint64_t mdatSize = uint64_t(96) << 20;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        support::TempFolder work("faststart");
        const std::string input = work / "big.mp4", output = work / "web.mp4";
        {
            std::string mdatHeader;
            for (int shift = 24; shift >= 0; shift -= 8) mdatHeader += char((mdatSize >> shift) & 0xff);
            mdatHeader += "mdat";
            std::ofstream file(input, std::ios::binary);
            file << ftyp << mdatHeader;
            file.seekp(std::streamoff(ftyp.size() + mdatSize));
            file << moov;
        }
        const support::HoldFolder hold;
        ProgramSpec program;
        program.argv = {std::string(VELMORA_BIN_DIR) + "/velmora-faststart", input, output};
        program.environment = {kQuietRuntime, "VELMORA_TEST_HOLD_COPY=1:" + hold.path()};
        bool sent = false;
        program.watch = [&](const ProgramRun &, int pid) {
            if (!sent && !hold.HeldAt(1).empty()) sent = kill(pid, signal) == 0;
        };
        const ProgramRun run = RunLimited(program);
        ASSERT_TRUE(sent) << run.out << run.err;
        EXPECT_EQ(run.code, 130) << "signal " << run.signal << "\n" << run.err;
        EXPECT_NE(run.err.find("stopped before the copy was complete"), std::string::npos) << run.err;
        EXPECT_EQ(Entries(work.path()), std::vector<std::string>{"big.mp4"});
    }
}

// On a terminal: one line redrawn in place with the percentage, the speed,
// the elapsed and the remaining time, erased before the status text; the
// standard output stays as quiet as in a pipe.
TEST(ConvertCli, LiveLineOnATerminal)
{
    support::TempFolder work("cli");
    const support::HoldFolder hold;
    const std::vector<int64_t> counts = {100, 300, 500};
    ProgramSpec program = ConvertSpec({Media(media::kLongVideoMkv), work.path()});
    program.errOnTerminal = true;
    program.columns = 60;
    program.environment.push_back(hold.Variable(counts));
    // Each hold lets the line be drawn again at least once.
    program.watch = ShowAtEachHold(hold, counts, [](const ProgramRun &sofar) {
        size_t frames = 0;
        for (size_t at = 0; (at = sofar.err.find("\r\033[K", at)) != std::string::npos; at += 4) frames++;
        return frames;
    });
    const ProgramRun run = RunLimited(program);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.outLines(),
              (std::vector<std::string>{Told(kMp4Done, Media(media::kLongVideoMkv), work / "long_640x480.mp4")}));
    // Every frame starts at the line's beginning and erases it; no newline.
    EXPECT_EQ(run.err.find('\n'), std::string::npos) << run.err;
    std::vector<std::string> frames;
    for (size_t at = 0; (at = run.err.find("\r\033[K", at)) != std::string::npos; at += 4) {
        const size_t end = run.err.find("\r\033[K", at + 4);
        frames.push_back(run.err.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4));
    }
    ASSERT_GE(frames.size(), 3u) << run.err;
    EXPECT_EQ(frames.back(), "") << "the last line is erased";
    bool sawSpeed = false;
    for (const std::string &frame : frames) {
        if (frame.empty()) continue;
        SCOPED_TRACE(frame);
        EXPECT_TRUE(HasInOrder(frame, {"long_640x480.mkv", "%", "已用 "}));
        sawSpeed = sawSpeed || HasInOrder(frame, {"%  ", "×  ", "已用 ", "  剩余 "});
    }
    EXPECT_TRUE(sawSpeed) << run.err;
}

TEST(ConvertCli, VerboseAndLogFile)
{
    support::TempFolder work("cli");
    const ProgramRun verbose = Convert({"-v", Media(media::kAudioWav), work.path()});
    EXPECT_EQ(verbose.code, 0);
    EXPECT_NE(verbose.err.find("Stream mapping:"), std::string::npos) << verbose.err;
    EXPECT_EQ(verbose.outLines(),
              (std::vector<std::string>{Told(kM4aDone, Media(media::kAudioWav), work / "audio.m4a")}));

    const std::string log = work / "convert.log";
    const ProgramRun logged = Convert({"--overwrite", "--log", log, Media(media::kAudioWav), work.path()});
    EXPECT_EQ(logged.code, 0);
    EXPECT_EQ(logged.err, "");
    EXPECT_EQ(logged.outLines(),
              (std::vector<std::string>{Told(kM4aDone, Media(media::kAudioWav), work / "audio.m4a")}));
    EXPECT_NE(Bytes(log).find("Stream mapping:"), std::string::npos);
}

TEST(ConvertCli, HelpAndVersion)
{
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--help"}, {"-h"}, {"--help", "x"}}) {
        SCOPED_TRACE(args.back());
        const ProgramRun run = Convert(args);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.outLines().at(0), "Usage: velmora-convert [OPTION]... INPUT FOLDER [NAME]");
        for (const char *text : {"--folder=FOLDER", "--overwrite", "--skip-existing", "--size=SIZE", "--jobs=N",
                                 "--verbose", "--log=FILE", "--progress", "--help", "--version",
                                 "Exit status:", "  130 ", "Examples:", kMp4Done.c_str(), kUnrecognised.c_str()})
            EXPECT_NE(run.out.find(text), std::string::npos) << text;
    }
    const ProgramRun version = Convert({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, std::string("velmora-convert ") + VELMORA_VERSION + "\n");
}

// --size reaches the job of one input and every worker of a batch.
TEST(ConvertCli, SizeChoice)
{
    const Folders folders;
    const std::string small = Media(media::kSize854x480), large = Media(media::kSize1366x768);
    const ProgramRun single = RunLimited(SpecIn(folders, {"--size", "720", small, folders.out, "single"}));
    ASSERT_EQ(single.code, 0) << single.err;
    const ProgramRun batch = RunLimited(SpecIn(folders, {"--size=1080", "--jobs=2", "-d", folders.out, small, large}));
    ASSERT_EQ(batch.code, 0) << batch.err;
    const struct {
        const char *name;
        int width;
    } rows[] = {{"single.mp4", 720}, {"size_854x480.mp4", 854}, {"size_1366x768.mp4", 1080}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const media::MediaInfo info = media::ProbeFile(folders.out + "/" + row.name, false);
        ASSERT_NE(info.First("video"), nullptr) << info.error;
        EXPECT_EQ(info.First("video")->width, row.width);
    }
}

// Every mistake on the command line: exit 2, one line on standard error,
// nothing on standard output, and nothing made (no folder, no file). The
// runs start in a work folder, so that relative operands can be files
// whose names start with '-'; their messages are the English ones (both
// languages are compared with the batches).
TEST(ConvertCli, UsageErrors)
{
    support::TempFolder work("cli");
    fs::copy_file(Media(media::kAudioWav), work / "audio.wav");
    fs::copy_file(Media(media::kAudioWav), work / "-dash first.wav");
    fs::create_directories(work / "lib");
    fs::copy_file(Media(media::kAudioWav), work / "lib/inside.wav");
    const std::vector<std::string> before = Entries(work.path());
    auto run = [&](const std::vector<std::string> &args) {
        ProgramSpec program = ConvertSpec(args);
        program.argv.insert(program.argv.begin(), {"/bin/sh", "-c", "cd \"$WORK\" && exec \"$@\"", "sh"});
        program.environment = {kQuietRuntime, "LC_ALL=C", "WORK=" + work.path()};
        return RunLimited(program);
    };
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string in = "audio.wav";
    const Row rows[] = {
        {{}, "no INPUT and FOLDER given"},
        {{in}, "no FOLDER given (for several inputs: -d FOLDER INPUT...)"},
        {{in, "M", "name", "extra"}, "too many operands: for several inputs name the folder with -d FOLDER"},
        {{"--bogus", in, "M"}, "unknown option '--bogus' (see velmora-convert --help)"},
        {{"-x", in, "M"}, "unknown option '-x' (see velmora-convert --help)"},
        {{"--jobs", "0", "-d", "M", in}, "--jobs needs a whole number from 1 to 256, not '0'"},
        {{"--jobs=two", "-d", "M", in}, "--jobs needs a whole number from 1 to 256, not 'two'"},
        {{"--overwrite", "--skip-existing", in, "M"}, "--overwrite and --skip-existing exclude each other"},
        {{"--size=640", in, "M"}, "--size needs 480, 720, 1080 or source, not '640'"},
        {{"-d", "M"}, "no INPUT given"},
        {{in, "M", "-d"}, "option '-d' needs a value"},
        // A file read as options would make a folder "ash first.wav".
        {{"-dash first.wav", "M"},
         "'-dash first.wav' is a file, yet it reads as options: write ./-dash first.wav, or put -- before the "
         "operands"},
        {{"-d", "M", "-dash first.wav"},
         "'-dash first.wav' is a file, yet it reads as options: write ./-dash first.wav, or put -- before the "
         "operands"},
        // The job's words for a folder.
        {{"lib", "M"}, "lib: The input is a folder, not a media file. --tree converts the media files below it."},
        {{"-d", "M", in, "lib"},
         "lib: The input is a folder, not a media file. --tree converts the media files below it."},
        {{"--tree", "-d", "M", "lib", "nosuch"}, "nosuch: No such file or directory"},
        {{"-d", "M", in, "gone/"}, "gone/: No such file or directory"},
        {{"--from", "nolist", "-d", "M", in}, "cannot read the list nolist: No such file or directory"},
        {{"--tree", "--from", "nolist", "-d", "M", "lib"}, "cannot read the list nolist: No such file or directory"},
        {{in, "M", "name.mp4"}, "name.mp4: audio.wav has sound only, so its result is name.m4a"},
        {{in, "M/song.mp4"}, "M/song.mp4: audio.wav has sound only, so its result is song.m4a in M"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.message);
        const ProgramRun ran = run(row.args);
        EXPECT_EQ(ran.code, 2);
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.errLines(), std::vector<std::string>{"velmora-convert: " + row.message});
        EXPECT_EQ(Entries(work.path()), before);
    }
    // "--" ends the options: the same word is an input then.
    const ProgramRun dashed = run({"--", "-dash first.wav", "M"});
    EXPECT_EQ(dashed.code, 0) << dashed.err;
    EXPECT_EQ(Entries(work / "M"), std::vector<std::string>{"-dash first.m4a"});
}
