// velmora-convert's batches through the front door: the processes that
// convert, and what is left when one of them or the batch itself dies.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/convert_run.h"
#include "support/hold.h"
#include "support/media.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using namespace cli_test;

namespace {

// The last line on standard error: the batch's summary.
std::string Summary(const ProgramRun &run)
{
    const std::vector<std::string> err = run.errLines();
    return err.empty() ? "" : err.back();
}

// While it lives, processes orphaned below this one become its children, so
// it can wait for them (and stop those still there when it goes).
class Subreaper {
public:
    Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper()
    {
        for (pid_t pid : m_watched)
            if (waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    Subreaper(const Subreaper &) = delete;
    Subreaper &operator=(const Subreaper &) = delete;

    // Waits up to `limit` for `pid` (an orphan by now) to end; false when
    // it is still running then.
    bool awaitEnd(pid_t pid, std::chrono::seconds limit)
    {
        m_watched.push_back(pid);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t got = waitpid(pid, nullptr, WNOHANG);
            if (got == pid || (got < 0 && errno == ECHILD && kill(pid, 0) != 0)) {
                m_watched.pop_back();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    std::vector<pid_t> m_watched;
};

} // namespace

// kill -9 of the batch: its converting processes stop at once (instead of
// converting, and with --overwrite replacing targets, for nobody) and leave
// neither a result nor a partial file nor a temporary file.
TEST(ConvertBatch, ConvertingProcessesEndWithTheBatch)
{
    const Folders folders;
    std::vector<std::string> args = {"--jobs", "2", "--overwrite", "--progress", "-d", folders.out};
    for (const char *name : {"a.mkv", "b.mkv", "c.mkv"}) {
        fs::copy_file(Media(media::kLongVideoMkv), folders.work / name);
        args.push_back(folders.work / name);
    }
    ProgramSpec program = folders.Command(args);
    // Both converting processes wait at their 50th frame (the test hold)
    // when the batch is killed: they are certainly converting then.
    const support::HoldFolder hold;
    program.environment.push_back(hold.Variable({50}));
    Subreaper reaper;
    std::vector<int> children;
    program.watch = [&](const ProgramRun &, int pid) {
        if (!children.empty() || hold.HeldAt(50).size() < 2) return;
        children = ChildrenOf(pid);
        kill(pid, SIGKILL);
    };
    const ProgramRun run = RunLimited(program);
    ASSERT_EQ(children.size(), 2u) << run.out;
    EXPECT_EQ(run.signal, SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    for (int child : children) {
        // Only a process that never ends fails: the limit is a hang's.
        EXPECT_TRUE(reaper.awaitEnd(child, support::kHoldLimit)) << "process " << child << " still runs";
    }
    std::printf("the converting processes ended %.2f s after the batch\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
    EXPECT_EQ(Entries(folders.out), std::vector<std::string>{});
    EXPECT_EQ(Entries(folders.temporary), std::vector<std::string>{});
}

// The libraries load once per worker: a batch of four inputs, two at once,
// is converted by two processes, not four.
TEST(ConvertBatch, EachWorkerConvertsInputAfterInput)
{
    const Folders folders;
    std::vector<std::string> args = {"--jobs", "2", "--progress", "-d", folders.out};
    for (const char *name : {"a.wav", "b.wav", "c.wav", "d.wav", "e.wav"}) {
        fs::copy_file(Media(media::kAudioWav), folders.work / name);
        args.push_back(folders.work / name);
    }
    ProgramSpec program = folders.Command(args);
    std::set<int> workers;
    program.watch = [&](const ProgramRun &, int pid) {
        for (int child : ChildrenOf(pid)) workers.insert(child);
    };
    const ProgramRun run = RunLimited(program);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(Summary(run), "velmora-convert: 5 inputs: 5 converted, 0 skipped, 0 failed");
    EXPECT_EQ(Entries(folders.out), (std::vector<std::string>{"a.m4a", "b.m4a", "c.m4a", "d.m4a", "e.m4a"}));
    EXPECT_GE(workers.size(), 1u);
    EXPECT_LE(workers.size(), 2u);
    EXPECT_EQ(Entries(folders.temporary), std::vector<std::string>{});
}

// A worker that crashes or hangs in the middle of an input: that input
// fails with the reason, a new worker takes the other inputs, and nothing
// partial or temporary is left.
TEST(ConvertBatch, ACrashedOrHungWorkerIsReplaced)
{
    struct Row {
        const char *what;
        int signal;
        std::string reason;
    };
    const Row rows[] = {
        {"killed", SIGKILL, "the converting process ended by signal 9 (Killed)"},
        // (A sanitizer build reports a SIGSEGV itself and exits; an abort
        // ends every build by the signal.)
        {"crashed", SIGABRT, "the converting process ended by signal 6 (Aborted)"},
        // Generous: the other inputs must not be taken for hung on a loaded machine.
        {"hung", SIGSTOP, "the conversion made no progress for 10 s and was ended"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const Folders folders;
        // As the worker would leave it while publishing.
        support::WriteWholeFile(folders.out + "/.long_640x480.mp4.Zq3xK9pA.part", "partial");
        ProgramSpec program =
            folders.Command({"--jobs", "1", "--stall", "10", "--progress", "-d", folders.out,
                             Media(media::kLongVideoMkv), Media(media::kAudioWav), Media(media::kVideoAudioMkv)});
        // The worker is hit while it waits at the first input's 50th frame
        // (the test hold); the later inputs are let go.
        const support::HoldFolder hold;
        program.environment.push_back(hold.Variable({50}));
        int hit = 0;
        program.watch = [&](const ProgramRun &, int pid) {
            if (hit) {
                for (const int held : hold.Held())
                    if (held != hit) hold.Release(held);
                return;
            }
            const std::vector<int> workers = ChildrenOf(pid);
            if (workers.size() != 1 || hold.HeldAt(50) != workers) return;
            hit = workers[0];
            kill(hit, row.signal);
        };
        const ProgramRun run = RunLimited(program);
        if (hit) kill(hit, SIGKILL); // a stopped worker the batch failed to end
        ASSERT_NE(hit, 0) << run.out;
        EXPECT_EQ(run.code, 1) << run.err;
        const std::vector<std::string> err = run.errLines();
        ASSERT_EQ(err.size(), 2u) << run.err;
        EXPECT_EQ(err[0], "velmora-convert: " + Media(media::kLongVideoMkv) + ": " + row.reason);
        EXPECT_EQ(err[1], "velmora-convert: 3 inputs: 2 converted, 0 skipped, 1 failed");
        EXPECT_EQ(Entries(folders.out), (std::vector<std::string>{"audio.m4a", "video_audio.mp4"}));
        EXPECT_EQ(Entries(folders.temporary), std::vector<std::string>{});
    }
}

namespace {

// Files of a test below `root`: each path (relative) gets a copy of the
// fixture named beside it, or the text "not media" for a null fixture.
void Lay(const std::string &root, const std::vector<std::pair<std::string, const char *>> &files)
{
    for (const auto &[path, fixture] : files) {
        const fs::path target = fs::path(root) / path;
        fs::create_directories(target.parent_path());
        if (fixture)
            fs::copy_file(Media(fixture), target);
        else
            support::WriteWholeFile(target, "not media\n");
    }
}

std::vector<std::string> Prefixed(const std::string &folder, const std::vector<std::string> &names)
{
    std::vector<std::string> paths;
    for (const std::string &name : names) paths.push_back(folder + "/" + name);
    return paths;
}

// `text` with "IN/" and "OUT/" standing for two folders.
std::string Expand(std::string text, const std::string &in, const std::string &out)
{
    for (const auto &[mark, folder] : {std::pair{std::string("IN/"), in}, std::pair{std::string("OUT/"), out}})
        for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), folder + "/");
    return text;
}

} // namespace

// Results whose paths would meet: never the whole batch refused. The input
// whose path sorts first keeps the name; a later one fails naming both, or
// takes the first free "NAME (n)" with --rename; the same file given again
// is converted once. A resumed run, with the inputs in another order, maps
// every input to the result of the first run.
TEST(ConvertBatch, NamesThatMeet)
{
    struct Row {
        const char *what;
        std::vector<std::string> options;
        std::vector<std::string> inputs; // below in/, in this order
        int code;
        std::vector<std::string> out; // standard output, then standard error ("IN/", "OUT/": the folders)
        std::vector<std::string> err;
    };
    const Row rows[] = {
        {"one name, results of two kinds",
         {},
         {"a/clip.mkv", "b/clip.wav"},
         0,
         {"converted: IN/a/clip.mkv -> OUT/clip.mp4", "converted: IN/b/clip.wav -> OUT/clip.m4a"},
         {"velmora-convert: 2 inputs: 2 converted, 0 skipped, 0 failed"}},
        {"one result path, the later input fails",
         {},
         {"b/clip.wav", "a/clip.mp3"},
         1,
         {"failed: IN/b/clip.wav", "converted: IN/a/clip.mp3 -> OUT/clip.m4a"},
         {"velmora-convert: IN/b/clip.wav: its result OUT/clip.m4a would be that of IN/a/clip.mp3, which is "
          "converted (--rename gives it another name)",
          "velmora-convert: 2 inputs: 1 converted, 0 skipped, 1 failed"}},
        {"the input that keeps the name given first: its line first",
         {},
         {"a/clip.mp3", "b/clip.wav"},
         1,
         {"converted: IN/a/clip.mp3 -> OUT/clip.m4a", "failed: IN/b/clip.wav"},
         {"velmora-convert: IN/b/clip.wav: its result OUT/clip.m4a would be that of IN/a/clip.mp3, which is "
          "converted (--rename gives it another name)",
          "velmora-convert: 2 inputs: 1 converted, 0 skipped, 1 failed"}},
        {"--rename: the first free number, also past an input's own name",
         {"--rename"},
         {"b/clip.wav", "a/clip.mp3", "c/clip (1).wav"},
         0,
         {"converted: IN/b/clip.wav -> OUT/clip (2).m4a", "converted: IN/a/clip.mp3 -> OUT/clip.m4a",
          "converted: IN/c/clip (1).wav -> OUT/clip (1).m4a"},
         {"velmora-convert: 3 inputs: 3 converted, 0 skipped, 0 failed"}},
        {"the same file given three ways",
         {},
         {"a/clip.wav", "a/../a/clip.wav", "link.wav"},
         0,
         {"converted: IN/a/clip.wav -> OUT/clip.m4a"},
         {"velmora-convert: 1 input: 1 converted, 0 skipped, 0 failed"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const Folders folders;
        const std::string in = folders.work / "in";
        Lay(in, {{"a/clip.mkv", media::kVideoAudioMkv},
                 {"a/clip.wav", media::kAudioWav},
                 {"a/clip.mp3", media::kAudioMp3},
                 {"b/clip.wav", media::kAudioWav},
                 {"c/clip (1).wav", media::kAudioWav}});
        fs::create_symlink("a/clip.wav", in + "/link.wav");
        auto run = [&](const std::vector<std::string> &extra, const std::vector<std::string> &inputs) {
            std::vector<std::string> args = extra;
            args.insert(args.end(), row.options.begin(), row.options.end());
            args.insert(args.end(), {"-d", folders.out});
            for (const std::string &input : Prefixed(in, inputs)) args.push_back(input);
            return RunLimited(folders.Command(args));
        };
        const ProgramRun first = run({}, row.inputs);
        EXPECT_EQ(first.code, row.code) << first.err;
        auto expand = [&](const std::vector<std::string> &lines) {
            std::vector<std::string> expanded;
            for (const std::string &line : lines) expanded.push_back(Expand(line, in, folders.out));
            return expanded;
        };
        EXPECT_EQ(first.outLines(), expand(row.out));
        EXPECT_EQ(first.errLines(), expand(row.err));

        // Resumed, the inputs reversed: every result is the one it was.
        std::vector<std::string> reversed(row.inputs.rbegin(), row.inputs.rend());
        const std::vector<std::string> before = FilesBelow(folders.out);
        const ProgramRun again = run({"--skip-existing"}, reversed);
        EXPECT_EQ(again.code, row.code) << again.err;
        EXPECT_EQ(FilesBelow(folders.out), before);
        // The results, now skipped, in the order of their inputs.
        auto result = [](const std::string &line) { return line.substr(line.find(" -> ") + 4); };
        std::vector<std::string> skipped;
        for (const std::string &line : first.outLines())
            if (line.rfind("converted: ", 0) == 0) skipped.insert(skipped.begin(), result(line));
        std::vector<std::string> printed;
        for (const std::string &line : again.outLines())
            if (line.rfind("skipped: ", 0) == 0) printed.push_back(result(line));
        EXPECT_EQ(printed, skipped) << again.out;
    }
}

// Libraries: --tree mirrors the folders below the root, folders given stand
// for the media files below them (by extension, in any case), and what is
// hidden, not media or the output folder itself is left alone.
TEST(ConvertBatch, TreeOfFolders)
{
    struct Row {
        const char *what;
        std::vector<std::string> args; // "LIB" and "OUT" stand for the library and the output folder
        int code;
        std::vector<std::string> results; // below OUT
        std::string error;                // a fragment of the one line before the summary
    };
    const Row rows[] = {
        {"a library folder", {"--tree", "LIB"}, 0, {"2019/Summer/Beach.mp4", "2019/voice.m4a", "song.m4a"}, ""},
        {"files given, their common folder as root",
         {"--tree", "LIB/2019/Summer/Beach.MKV", "LIB/2019/voice.WAV"},
         0,
         {"Summer/Beach.mp4", "voice.m4a"},
         ""},
        {"files given, the root named",
         {"--tree", "--root", "LIB", "LIB/2019/Summer/Beach.MKV", "LIB/song.Mp3"},
         0,
         {"2019/Summer/Beach.mp4", "song.m4a"},
         ""},
        {"an input outside the root",
         {"--tree", "--root", "LIB/2019", "LIB/2019/voice.WAV", "LIB/song.Mp3"},
         1,
         {"voice.m4a"},
         "song.Mp3: not below the root folder "},
        // Given as an operand, it is a mistake of the command line (exit 2).
        {"a listed folder without --tree", {"--from", "LIB/../folders.txt"}, 1, {},
         "Summer: The input is a folder, not a media file. --tree converts the media files below it."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const Folders folders;
        const std::string lib = folders.work / "lib";
        Lay(lib, {{"2019/Summer/Beach.MKV", media::kVideoAudioMkv},
                  {"2019/Summer/notes.txt", nullptr},
                  {"2019/voice.WAV", media::kAudioWav},
                  {"2020/.hidden.mp3", media::kAudioMp3},
                  {".cache/cached.wav", media::kAudioWav},
                  {"song.Mp3", media::kAudioMp3}});
        support::WriteWholeFile(folders.work / "folders.txt", lib + "/2019/Summer\n");
        std::vector<std::string> args = {"-d", folders.out + "/made"};
        for (const std::string &arg : row.args) args.push_back(arg.rfind("LIB", 0) == 0 ? lib + arg.substr(3) : arg);
        const ProgramRun run = RunLimited(folders.Command(args));
        EXPECT_EQ(run.code, row.code) << run.err;
        EXPECT_EQ(FilesBelow(folders.out + "/made"), row.results);
        const std::vector<std::string> err = run.errLines();
        if (row.error.empty()) {
            EXPECT_EQ(err.size(), 1u) << run.err;
        } else {
            ASSERT_EQ(err.size(), 2u) << run.err;
            EXPECT_NE(err[0].find(row.error), std::string::npos) << err[0];
        }
    }

    // The output folder inside the library: its results are never taken as
    // inputs, also not by a second run.
    const Folders folders;
    const std::string lib = folders.work / "lib";
    Lay(lib, {{"a/one.wav", media::kAudioWav}, {"two.mp3", media::kAudioMp3}});
    for (const char *existing : {"--overwrite", "--skip-existing"}) {
        SCOPED_TRACE(existing);
        const ProgramRun run = RunLimited(folders.Command({existing, "--tree", "-d", lib + "/phone", lib}));
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(Summary(run), std::string("velmora-convert: 2 inputs: ") +
                                    (existing[2] == 'o' ? "2 converted, 0 skipped" : "0 converted, 2 skipped") +
                                    ", 0 failed");
    }
    EXPECT_EQ(FilesBelow(lib), (std::vector<std::string>{"a/one.wav", "phone/a/one.m4a", "phone/two.m4a", "two.mp3"}));
}

// Inputs from a list: one path a line or NUL-separated, from a file or from
// standard input, beside the inputs given.
TEST(ConvertBatch, InputsFromAList)
{
    const Folders folders;
    const std::string in = folders.work / "in";
    Lay(in, {{"a.wav", media::kAudioWav}, {" -odd name.mp3", media::kAudioMp3}, {"given.wav", media::kAudioWav}});
    const std::string lines = folders.work / "lines.txt", nuls = folders.work / "nuls.list";
    support::WriteWholeFile(lines, in + "/a.wav\n\n" + in + "/ -odd name.mp3\n");
    support::WriteWholeFile(nuls, in + "/a.wav" + std::string(1, '\0') + in + "/ -odd name.mp3" + std::string(1, '\0'));
    struct Row {
        const char *what;
        std::vector<std::string> options;
        std::string standardInput;
    };
    const Row rows[] = {
        {"lines", {"--from", lines}, ""},
        {"NUL-separated", {"--from", nuls, "--null"}, ""},
        {"NUL-separated on standard input", {"-0", "--from", "-"}, nuls},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(folders.out);
        std::vector<std::string> args = row.options;
        args.insert(args.end(), {"-d", folders.out, in + "/given.wav"});
        ProgramSpec program = folders.Command(args);
        if (!row.standardInput.empty()) program.stdinPath = row.standardInput;
        const ProgramRun run = RunLimited(program);
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(Entries(folders.out), (std::vector<std::string>{" -odd name.m4a", "a.m4a", "given.m4a"}));
        EXPECT_EQ(Summary(run), "velmora-convert: 3 inputs: 3 converted, 0 skipped, 0 failed");
    }
    const ProgramRun missing = RunLimited(folders.Command({"--from", folders.work / "none.txt", "-d", folders.out}));
    EXPECT_EQ(missing.code, 2);
    EXPECT_EQ(missing.errLines(), std::vector<std::string>{"velmora-convert: cannot read the list " +
                                                           folders.work / "none.txt" + ": No such file or directory"});
}

// A missing output folder is made with its parents, in both forms; a file
// in its place is an error before any conversion.
TEST(ConvertBatch, MissingOutputFolderIsMade)
{
    const Folders folders;
    const std::string wav = Media(media::kAudioWav), mkv = Media(media::kVideoAudioMkv);
    support::WriteWholeFile(folders.work / "file", "a file");
    struct Row {
        const char *what;
        std::vector<std::string> args;
        int code;
        std::string folder;
        std::vector<std::string> entries;
    };
    const Row rows[] = {
        {"one input", {wav, folders.work / "new/deeper"}, 0, folders.work / "new/deeper", {"audio.m4a"}},
        {"a batch",
         {"-d", folders.work / "other/deeper", wav, mkv},
         0,
         folders.work / "other/deeper",
         {"audio.m4a", "video_audio.mp4"}},
        {"a file in the way", {wav, folders.work / "file/below"}, 1, folders.work / "file/below", {}},
        {"a file in the way of a batch", {"-d", folders.work / "file", wav, mkv}, 1, folders.work / "file", {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const ProgramRun run = RunLimited(folders.Command(row.args));
        EXPECT_EQ(run.code, row.code) << run.err;
        if (row.code == 0) {
            EXPECT_EQ(Entries(row.folder), row.entries);
        } else {
            EXPECT_EQ(run.out, "");
            ASSERT_EQ(run.errLines().size(), 1u) << run.err;
            EXPECT_EQ(run.errLines()[0].rfind("velmora-convert: " + row.folder + ": ", 0), 0u) << run.err;
        }
    }
}

// The status texts follow the locale of messages, as the dialog's do:
// Chinese under a Chinese locale, English otherwise; the same in both forms
// (one input converted in the process itself, a batch by its workers).
TEST(ConvertBatch, StatusTextsFollowTheLocale)
{
    struct Row {
        std::vector<std::string> environment;
        std::vector<std::string> texts; // converted (audio), not media, failed (video)
    };
    const std::vector<std::string> english = {"converted", "not a media file", "failed"};
    const std::vector<std::string> chinese = {"生成m4a文件成功", "输入文件无法识别", "生成mp4文件失败"};
    const Row rows[] = {
        {{"LC_ALL=C"}, english},
        {{"LC_ALL=", "LC_MESSAGES=", "LANG=zh_CN.UTF-8"}, chinese},
        {{"LC_ALL=zh_TW.UTF-8"}, chinese},
        {{"LC_ALL=", "LC_MESSAGES=zh_CN.GB18030", "LANG=en_US.UTF-8"}, chinese},
        {{"LC_ALL=en_US.UTF-8", "LANGUAGE=zh_CN:en"}, chinese},
        {{"LC_ALL=de_DE.UTF-8", "LANGUAGE=fr:en:zh"}, english},
        {{"LC_ALL=C", "LANGUAGE=zh_CN"}, english}, // LANGUAGE counts only past the C locale
    };
    for (const Row &row : rows) {
        std::string where;
        for (const std::string &entry : row.environment) where += entry + " ";
        SCOPED_TRACE(where);
        const Folders folders;
        Lay(folders.work / "in",
            {{"audio.wav", media::kAudioWav}, {"notes.wav", nullptr}, {"clip.mkv", media::kVideoAudioMkv}});
        support::WriteWholeFile(folders.out + "/clip.mp4", "kept");
        const std::string in = folders.work / "in";

        ProgramSpec batch =
            folders.Command({"-d", folders.out, in + "/audio.wav", in + "/notes.wav", in + "/clip.mkv"});
        for (const std::string &entry : row.environment) SetVariable(batch, entry);
        const ProgramRun run = RunLimited(batch);
        EXPECT_EQ(run.code, 1) << run.err;
        const std::string colon = row.texts == chinese ? "：" : ": ";
        EXPECT_EQ(run.outLines(),
                  (std::vector<std::string>{row.texts[0] + colon + in + "/audio.wav -> " + folders.out + "/audio.m4a",
                                            row.texts[1] + colon + in + "/notes.wav",
                                            row.texts[2] + colon + in + "/clip.mkv"}));

        ProgramSpec single = folders.Command({in + "/notes.wav", folders.out});
        for (const std::string &entry : row.environment) SetVariable(single, entry);
        const ProgramRun one = RunLimited(single);
        EXPECT_EQ(one.code, 1) << one.err;
        EXPECT_EQ(one.outLines(), std::vector<std::string>{row.texts[1] + colon + in + "/notes.wav"});
    }
}

// The batch's own sentences to a person follow the locale too: the note on
// a link left out under --tree, the refusal of a name that is taken, and
// the summary.
TEST(ConvertBatch, MessagesFollowTheLocale)
{
    struct Row {
        const char *locale;
        // With "{in}" and "{out}" for the folders.
        std::vector<std::string> err;
    };
    const std::vector<std::string> english = {
        "velmora-convert: {in}/sub/loop: left out: a link back to {in}, which holds it",
        "velmora-convert: {in}/clip.wav: its result {out}/clip.m4a would be that of {in}/clip.mp3, which is converted "
        "(--rename gives it another name)",
        "velmora-convert: 2 inputs: 1 converted, 0 skipped, 1 failed"};
    const Row rows[] = {
        {"LC_ALL=zh_CN.UTF-8",
         {"velmora-convert: {in}/sub/loop: 已略过：指回上级文件夹“{in}”的链接",
          "velmora-convert: {in}/clip.wav: "
          "它的结果“{out}/clip.m4a”会与“{in}/clip.mp3”的结果相同，而后者会被转换（--rename "
          "可以为它另取名字）",
          "velmora-convert: 2 个输入：1 个已转换，0 个已跳过，1 个失败"}},
        {"LC_ALL=en_US.UTF-8", english},
        {"LC_ALL=C", english},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.locale);
        const Folders folders;
        const std::string in = folders.work / "in";
        Lay(in, {{"clip.mp3", media::kAudioMp3}, {"clip.wav", media::kAudioWav}});
        fs::create_directories(in + "/sub");
        fs::create_symlink("..", in + "/sub/loop");
        ProgramSpec program = folders.Command({"--tree", "-d", folders.out, in});
        SetVariable(program, row.locale);
        const ProgramRun run = RunLimited(program);
        EXPECT_EQ(run.code, 1) << run.err;
        std::vector<std::string> expected;
        for (std::string line : row.err) {
            for (const auto &[mark, folder] :
                 {std::pair{std::string("{in}"), in}, std::pair{std::string("{out}"), folders.out}})
                for (size_t at = 0; (at = line.find(mark, at)) != std::string::npos; at += folder.size())
                    line.replace(at, mark.size(), folder);
            expected.push_back(line);
        }
        EXPECT_EQ(run.errLines(), expected);
    }
}

// With --progress standard output holds machine lines only, in any locale:
// progress lines, and one status line per input as its last, with the
// result's path when there is one.
TEST(ConvertBatch, ProgressLinesAndStatusLinesApart)
{
    struct Row {
        const char *what;
        std::vector<std::string> args; // "IN/" and "OUT/" stand for the folders
        int code;
        std::vector<std::string> statuses; // the status lines, in order
    };
    const Row rows[] = {
        {"one input", {"--progress", "IN/clip.mkv", "OUT/"}, 0, {"status=converted path=OUT/clip.mp4"}},
        {"one input, not media", {"--progress", "IN/notes.wav", "OUT/"}, 1, {"status=not-media reason=not-media"}},
        {"a batch",
         {"--progress", "--skip-existing", "-d", "OUT/", "IN/clip.mkv", "IN/notes.wav", "IN/audio.wav"},
         1,
         {"input=1 status=converted path=OUT/clip.mp4", "input=2 status=not-media reason=not-media",
          "input=3 status=skipped path=OUT/audio.m4a"}},
        {"a batch of two at once",
         {"--progress", "--jobs", "2", "-d", "OUT/", "IN/clip.mkv", "IN/audio.wav"},
         1,
         {"input=1 status=converted path=OUT/clip.mp4", "input=2 status=failed reason=target-exists"}},
        {"a batch whose names meet",
         {"--progress", "--jobs", "2", "-d", "OUT/", "IN/sub/clip.mkv", "IN/clip.mkv"},
         1,
         {"input=1 status=failed reason=name-taken", "input=2 status=converted path=OUT/clip.mp4"}},
    };
    for (const char *locale : {"LC_ALL=C", "LC_ALL=zh_CN.UTF-8"})
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.what) + ", " + locale);
            const Folders folders;
            const std::string in = folders.work / "in";
            Lay(in, {{"audio.wav", media::kAudioWav},
                     {"notes.wav", nullptr},
                     {"clip.mkv", media::kVideoAudioMkv},
                     {"sub/clip.mkv", media::kVideoAudioMkv}});
            // Kept: the batch's third input skips it, the fourth row's fails on it.
            support::WriteWholeFile(folders.out + "/audio.m4a", "kept");
            std::vector<std::string> args;
            for (const std::string &arg : row.args)
                args.push_back(arg == "OUT/" ? folders.out : Expand(arg, in, folders.out));
            ProgramSpec program = folders.Command(args);
            SetVariable(program, locale);
            const ProgramRun run = RunLimited(program);
            EXPECT_EQ(run.code, row.code) << run.err;
            std::vector<std::string> statuses;
            std::set<int> ended;
            for (const std::string &line : run.outLines()) {
                ProgressLine progress;
                if (ReadProgressLine(line, progress)) {
                    EXPECT_EQ(ended.count(progress.input), 0u) << "progress after the status: " << line;
                    continue;
                }
                ASSERT_NE(line.find("status="), std::string::npos) << "neither progress nor status: " << line;
                statuses.push_back(line);
                const size_t input = line.rfind("input=", 0) == 0 ? std::stoi(line.substr(6)) : 0;
                ended.insert(static_cast<int>(input));
            }
            std::vector<std::string> expected;
            for (const std::string &status : row.statuses) expected.push_back(Expand(status, in, folders.out));
            EXPECT_EQ(statuses, expected) << run.out;
        }
}

// --shard K/N: N slices that do not overlap and together hold every input
// once, the same whatever order the list came in (every machine of a cluster
// computes its own). The files need not exist to be listed.
TEST(ConvertBatch, ShardsSplitTheListTheSameWayEverywhere)
{
    const Folders folders;
    std::vector<std::string> inputs;
    for (int i = 0; i < 11; ++i) inputs.push_back("/library/" + std::string(1, char('k' - i)) + "/clip.mkv");
    auto slices = [&](const std::vector<std::string> &list) {
        std::string text;
        for (const std::string &input : list) text += input + '\n';
        support::WriteWholeFile(folders.work / "list", text + list.front() + '\n'); // the first one twice
        std::vector<std::vector<std::string>> result;
        for (int k = 0; k < 3; ++k) {
            const ProgramRun run = RunLimited(folders.Command({"--print-inputs", "--shard", std::to_string(k) + "/3",
                                                               "--from", folders.work / "list", "-d", folders.out}));
            EXPECT_EQ(run.code, 0) << run.err;
            std::vector<std::string> slice = run.outLines();
            std::sort(slice.begin(), slice.end());
            result.push_back(slice);
        }
        return result;
    };
    const auto given = slices(inputs);
    std::vector<std::string> all;
    for (const auto &slice : given) {
        EXPECT_GE(slice.size(), 3u);
        EXPECT_LE(slice.size(), 4u);
        all.insert(all.end(), slice.begin(), slice.end());
    }
    std::sort(all.begin(), all.end());
    std::vector<std::string> expected = inputs;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected);
    EXPECT_EQ(slices(std::vector<std::string>(inputs.rbegin(), inputs.rend())), given);

    // All of it, each once, in the order given; with --null both lists are
    // NUL-separated.
    std::string nuls;
    for (const std::string &input : inputs) nuls += input + '\0';
    support::WriteWholeFile(folders.work / "list", nuls + inputs.back() + '\0');
    const ProgramRun whole =
        RunLimited(folders.Command({"--print-inputs", "-0", "--from", folders.work / "list", "-d", folders.out}));
    EXPECT_EQ(whole.out, nuls);
    EXPECT_FALSE(fs::exists(folders.out + "/library")) << "listing converts nothing";
}

// Folders linked into a library are followed with --tree and mirrored
// under their link's name; a link back to a folder it lies in (a loop) is
// left out, and the run says so. A tree converted in place (the results
// beside their inputs) resumes: the results of the first run are no
// inputs of the second.
TEST(ConvertBatch, LinkedFoldersAndTreesInPlace)
{
    const Folders folders;
    const std::string lib = folders.work / "lib";
    Lay(lib, {{"a/one.wav", media::kAudioWav}, {"clip.mkv", media::kVideoAudioMkv}});
    Lay(folders.work / "elsewhere", {{"two.mp3", media::kAudioMp3}});
    fs::create_directory_symlink("../elsewhere", lib + "/linked");
    fs::create_directory_symlink("..", lib + "/a/back");
    fs::create_directory_symlink(lib + "/a", lib + "/again"); // the same folder twice: its files once
    struct Row {
        const char *what;
        std::vector<std::string> args; // "LIB", "OUT": the folders
        std::string summary;
        std::vector<std::string> files; // below the output folder after the run
    };
    const std::vector<std::string> inPlace = {"a/one.m4a", "clip.mp4", "linked/two.m4a"};
    const Row rows[] = {
        {"into another folder",
         {"--tree", "-d", "OUT", "LIB"},
         "3 inputs: 3 converted, 0 skipped, 0 failed",
         {"a/one.m4a", "clip.mp4", "linked/two.m4a"}},
        {"in place",
         {"--tree", "--skip-existing", "-d", "LIB", "LIB"},
         "3 inputs: 3 converted, 0 skipped, 0 failed",
         inPlace},
        {"in place, resumed",
         {"--tree", "--skip-existing", "-d", "LIB", "LIB"},
         "3 inputs: 0 converted, 3 skipped, 0 failed",
         inPlace},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> args;
        for (const std::string &arg : row.args) args.push_back(arg == "LIB" ? lib : arg == "OUT" ? folders.out : arg);
        const ProgramRun run = RunLimited(folders.Command(args));
        EXPECT_EQ(run.code, 0) << run.err;
        // The loop, reached through both links to a/.
        std::vector<std::string> loops;
        for (const char *link : {"/a/back", "/again/back"})
            loops.push_back("velmora-convert: " + lib + link + ": left out: a link back to " + lib +
                            ", which holds it");
        loops.push_back("velmora-convert: " + row.summary);
        EXPECT_EQ(run.errLines(), loops);
        const std::string out = *(std::find(args.begin(), args.end(), "-d") + 1);
        for (const std::string &file : row.files) EXPECT_TRUE(fs::is_regular_file(out + "/" + file)) << file;
        if (out == folders.out) {
            EXPECT_EQ(FilesBelow(out), row.files);
        }
    }
    EXPECT_EQ(Entries(lib + "/a"), (std::vector<std::string>{"back", "one.m4a", "one.wav"}));
    EXPECT_EQ(Entries(folders.work / "elsewhere"), (std::vector<std::string>{"two.m4a", "two.mp3"}));
}

// Lists written elsewhere and names that hold control characters: a CR LF
// list is read as lines, and every path is printed on one line, its
// control characters escaped (\t, \n, \x1b), in the person's lines, the
// messages and the --progress lines alike.
TEST(ConvertBatch, ListsAndControlCharacters)
{
    const Folders folders;
    const std::string in = folders.work / "in";
    const std::string odd = in + "/tab\there\x1b[31m";
    Lay(in, {{"a.wav", media::kAudioWav}, {"b.mp3", media::kAudioMp3}});
    Lay(odd, {{"c.wav", media::kAudioWav}, {"notes.wav", nullptr}});
    const std::string printable = in + "/tab\\there\\x1b[31m";
    support::WriteWholeFile(folders.work / "crlf.txt", in + "/a.wav\r\n" + in + "/b.mp3\r\n");
    const ProgramRun list = RunLimited(folders.Command({"--from", folders.work / "crlf.txt", "-d", folders.out}));
    EXPECT_EQ(list.code, 0) << list.err;
    EXPECT_EQ(Entries(folders.out), (std::vector<std::string>{"a.m4a", "b.m4a"}));

    const std::string out = folders.out + "/new\nline";
    const ProgramRun person = RunLimited(folders.Command({"-d", out, odd + "/c.wav", odd + "/notes.wav"}));
    EXPECT_EQ(person.code, 1);
    EXPECT_EQ(person.outLines(),
              (std::vector<std::string>{"converted: " + printable + "/c.wav -> " + folders.out + "/new\\nline/c.m4a",
                                        "not a media file: " + printable + "/notes.wav"}));
    ASSERT_EQ(person.errLines().size(), 2u) << person.err;
    EXPECT_EQ(person.errLines()[0].rfind("velmora-convert: " + printable + "/notes.wav: ", 0), 0u) << person.err;
    const ProgramRun machine =
        RunLimited(folders.Command({"--progress", "--skip-existing", "-d", out, odd + "/c.wav", odd + "/notes.wav"}));
    EXPECT_EQ(machine.outLines(),
              (std::vector<std::string>{"input=1 status=skipped path=" + folders.out + "/new\\nline/c.m4a",
                                        "input=2 status=not-media reason=not-media"}));
}

// Two batches at once on one folder with --skip-existing, both held inside
// their conversion until both are there: each result is published once,
// by one of them; the other counts it as done. Both exit 0. A dangling
// link under a result's name is no result: its input fails, the link
// stays.
TEST(ConvertBatch, TwoBatchesOnOneFolder)
{
    const Folders folders;
    const support::HoldFolder hold;
    const std::string input = Media(media::kAudioWav);
    auto batch = [&] {
        ProgramSpec program = folders.Command({"--skip-existing", input, folders.out});
        program.environment.push_back(hold.Variable({5}));
        return program;
    };
    ProgramRun second;
    bool started = false;
    ProgramSpec first = batch();
    first.watch = [&](const ProgramRun &, int) {
        if (started || hold.HeldAt(5).empty()) return;
        started = true;
        ProgramSpec other = batch();
        other.watch = [&](const ProgramRun &, int) {
            if (hold.HeldAt(5).size() == 2) hold.ReleaseAll();
        };
        second = RunLimited(other);
    };
    const ProgramRun one = RunLimited(first);
    ASSERT_TRUE(started);
    EXPECT_EQ(one.code, 0) << one.err;
    EXPECT_EQ(second.code, 0) << second.err;
    std::multiset<std::string> lines;
    for (const ProgramRun *run : {&one, static_cast<const ProgramRun *>(&second)})
        for (const std::string &line : run->outLines()) lines.insert(line);
    const std::string told = input + " -> " + folders.out + "/audio.m4a";
    EXPECT_EQ(lines, (std::multiset<std::string>{"converted: " + told, "skipped: " + told})) << one.out << second.out;
    EXPECT_EQ(Entries(folders.out), std::vector<std::string>{"audio.m4a"});
    ExpectResult(folders.out + "/audio.m4a", "audio");

    fs::remove(folders.out + "/audio.m4a");
    fs::create_symlink("gone.m4a", folders.out + "/audio.m4a");
    const ProgramRun dangling = RunLimited(folders.Command({"--skip-existing", "--progress", input, folders.out}));
    EXPECT_EQ(dangling.code, 1);
    EXPECT_EQ(dangling.outLines(), std::vector<std::string>{"status=failed reason=target-exists"});
    EXPECT_TRUE(fs::is_symlink(folders.out + "/audio.m4a"));
    EXPECT_EQ(Entries(folders.out), std::vector<std::string>{"audio.m4a"});
}

TEST(ConvertBatch, UsageErrors)
{
    const std::string in = Media(media::kAudioWav);
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    const Row rows[] = {
        {{"--tree", in, "out"}, "--tree needs the form -d FOLDER [INPUT]..."},
        {{"--from", "list", in, "out"}, "--from needs the form -d FOLDER [INPUT]..."},
        {{"--rename", in, "out"}, "--rename needs the form -d FOLDER [INPUT]..."},
        {{"--shard", "1/2", in, "out"}, "--shard needs the form -d FOLDER [INPUT]..."},
        {{"--root", "/", "-d", "out", in}, "--root needs --tree"},
        {{"--null", "-d", "out", in}, "--null needs --from FILE or --print-inputs"},
        {{"--from", "a", "--from", "b", "-d", "out"}, "--from given twice"},
        {{"-d", "out"}, "no INPUT given"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.message);
        const ProgramRun run = RunLimited(ConvertSpec(row.args));
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.errLines(), std::vector<std::string>{"velmora-convert: " + row.message});
    }
    for (const char *shard : {"3/3", "-1/3", "1/0", "1", "a/b", "1/2x", "/2"}) {
        SCOPED_TRACE(shard);
        const ProgramRun run = RunLimited(ConvertSpec({"--shard", shard, "-d", "out", in}));
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.errLines().at(0),
                  std::string("velmora-convert: --shard needs K/N with 0 <= K < N, not '") + shard + "'");
    }
}
