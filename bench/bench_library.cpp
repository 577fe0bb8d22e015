// A library of short clips converted by velmora-convert: a batch (--jobs 1
// and --jobs 2, whose workers convert one input after another) against the
// same inputs converted one process per input; and the start-up cost of one
// process beside GStreamer's gst-launch-1.0 doing the same short jobs.
//
//   bench_library [ROUNDS] [FOLDER]
//
// The clips (20 one-second FLAC files and 20 one-second 320x240 H.264/AAC
// MP4 files) are made once into FOLDER (default bench_library.d beside this
// program) by bench_convert, which must sit beside this program. The
// programs measured are this build's cli/velmora-convert and
// cli/velmora-engine. Every figure is the median of ROUNDS runs (default 3;
// 20 runs for each start-up row); CPU is user plus system time of the
// process and everything it waited for.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Measures child processes by wall clock and by the CPU time the kernel reports when they are
// reaped, then prints medians as two tables and the dynamic loader's own statistics. Commands
// travel as argument lists: RunAll hands them to Start, reaps them with wait4 itself or through
// Finish, and returns one Figures per run, which MedianOf condenses. A child that cannot start or
// that fails ends the whole program, so each printed figure comes from successful runs. RunAll may
// wait for whichever child ends first, so no other child may be running when it is called.
extern char **environ;

namespace fs = std::filesystem;

namespace {

// The table heading "40 clips" in main is fixed text equal to twice this value, so the two must
// change together.
constexpr int kClipsOfEachKind = 20;
constexpr int kStartupRuns = 20;

// Both in seconds. The CPU figure is summed over children, so it can exceed the wall time when
// several run at once.
struct Figures {
    double wall = 0, cpu = 0;
};

double Seconds(const timeval &t)
{
    return t.tv_sec + t.tv_usec / 1e6;
}

// Starts `args` with its output and errors sent to /dev/null (or to `log`
// when given); returns its pid.
pid_t Start(const std::vector<std::string> &args, const std::vector<std::string> &extraEnvironment = {},
            const std::string &log = "/dev/null")
{
    // posix_spawnp takes non-const char pointers, hence the copy. The pointers stay valid because
    // the vector is not resized after they are taken.
    std::vector<std::string> storage = args;
    std::vector<char *> argv;
    for (std::string &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    // Filled completely before pointers are collected: growing the vector could move its strings
    // and leave earlier pointers dangling.
    std::vector<std::string> environment;
    for (char **entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    for (const std::string &entry : extraEnvironment) environment.push_back(entry);
    std::vector<char *> envp;
    for (std::string &s : environment) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With stdin at /dev/null a child that reads it sees end of file at once instead of waiting on
    // the terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // A name without a slash, such as gst-launch-1.0, is looked up in PATH. The error number is
    // the return value, so strerror gets that and not errno.
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", args[0].c_str(), std::strerror(error));
        std::exit(1);
    }
    return pid;
}

// Waits for `pid`; adds its CPU time to `cpu`. Exits when it failed.
void Finish(pid_t pid, const std::string &what, double &cpu)
{
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    cpu += Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    // Death by a signal counts as failure too. The number printed is the raw wait status, so exit
    // code 1 shows as 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed (status %d)\n", what.c_str(), status);
        std::exit(1);
    }
}

// Runs the commands, up to `atOnce` at a time.
Figures RunAll(const std::vector<std::vector<std::string>> &commands, int atOnce)
{
    Figures f;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::pair<pid_t, std::string>> running;
    for (const std::vector<std::string> &command : commands) {
        if (static_cast<int>(running.size()) == atOnce) {
            // Whichever ends first makes room.
            int status = 0;
            struct rusage usage {};
            const pid_t ended = wait4(-1, &status, 0, &usage);
            f.cpu += Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::fprintf(stderr, "a conversion failed (status %d)\n", status);
                std::exit(1);
            }
            // A reaped pid must leave the list, or the final loop would wait for a child that no
            // longer exists.
            std::erase_if(running, [&](const auto &entry) { return entry.first == ended; });
        }
        // The last argument serves as the label in a failure message; for a conversion that is an
        // input path.
        running.emplace_back(Start(command), command.back());
    }
    // Waiting in start order does not distort the wall time, since the clock is read only after
    // the last child is reaped.
    for (const auto &[pid, what] : running) Finish(pid, what, f.cpu);
    f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return f;
}

// Takes a copy, so the caller's order survives the sort. {3, 1, 2} gives 2, {4, 1, 3, 2} gives (2
// + 3) / 2 = 2.5, and an empty list gives 0.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The two medians are taken separately, so they may come from different runs.
Figures MedianOf(const std::vector<Figures> &runs)
{
    std::vector<double> wall, cpu;
    for (const Figures &f : runs) {
        wall.push_back(f.wall);
        cpu.push_back(f.cpu);
    }
    return {Median(wall), Median(cpu)};
}

void EmptyFolder(const fs::path &folder)
{
    fs::remove_all(folder);
    fs::create_directories(folder);
}

bool OnPath(const char *program)
{
    const char *path = std::getenv("PATH");
    std::string paths = path ? path : "/usr/bin:/bin";
    // For "/a:/b" the pieces are [0, 2) and [3, 5); the last sets end to the length 5, so start
    // becomes 6 and the loop stops.
    for (size_t start = 0, end; start <= paths.size(); start = end + 1) {
        end = paths.find(':', start);
        if (end == std::string::npos) end = paths.size();
        if (access((paths.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    // atoi yields 0 for text that is not a number, which max turns into one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    // Resolves to the real location of this binary, whatever the current directory or argv[0], so
    // the sibling cli folder is found from there.
    const fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
    const fs::path folder = argc > 2 ? fs::path(argv[2]) : self / "bench_library.d";
    const std::string convert = (self.parent_path() / "cli" / "velmora-convert").string();
    const std::string engine = (self.parent_path() / "cli" / "velmora-engine").string();
    const std::string maker = (self / "bench_convert").string();
    for (const std::string &program : {convert, engine, maker})
        if (access(program.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "%s is missing: build it first\n", program.c_str());
            return 1;
        }

    // The clips: one of each kind made, the rest copies (each still its own
    // input to convert).
    const fs::path clips = folder / "clips";
    std::vector<std::string> inputs;
    fs::create_directories(clips);
    double unused = 0;
    // Clips left by an earlier run are reused. Finish returns only on success, so the copies below
    // have a source.
    if (!fs::exists(clips / "audio_00.flac"))
        Finish(Start({maker, "--make-flac", clips / "audio_00.flac", "1"}), "clip", unused);
    if (!fs::exists(clips / "video_00.mp4"))
        Finish(Start({maker, "--make", clips / "video_00.mp4", "320", "240", "1"}), "clip", unused);
    // Inputs alternate audio and video, starting with audio_00.flac; the start-up jobs rely on
    // inputs[0] being a FLAC file.
    for (int i = 0; i < kClipsOfEachKind; ++i) {
        char audio[32], video[32];
        std::snprintf(audio, sizeof audio, "audio_%02d.flac", i);
        std::snprintf(video, sizeof video, "video_%02d.mp4", i);
        for (const char *name : {audio, video}) {
            const fs::path clip = clips / name;
            if (!fs::exists(clip)) fs::copy_file(clips / (name[0] == 'a' ? "audio_00.flac" : "video_00.mp4"), clip);
            inputs.push_back(clip.string());
        }
    }
    const fs::path out = folder / "out";
    std::printf(
        "%zu one-second clips (half FLAC audio, half 320x240 H.264/AAC video) in %s; %ld processors; "
        "medians of %d rounds\n\n",
        inputs.size(), clips.c_str(), sysconf(_SC_NPROCESSORS_ONLN), rounds);

    // --- the batch against one process per input ---
    struct Way {
        const char *name;
        std::function<Figures()> run;
    };
    const auto perProcess = [&](int atOnce) {
        std::vector<std::vector<std::string>> commands;
        for (const std::string &input : inputs) commands.push_back({convert, "-d", out.string(), input});
        return RunAll(commands, atOnce);
    };
    // One command holds every input, so RunAll has a single child and any parallel work comes from
    // --jobs.
    const auto batch = [&](int jobs) {
        std::vector<std::string> command = {convert, "--jobs", std::to_string(jobs), "-d", out.string()};
        command.insert(command.end(), inputs.begin(), inputs.end());
        return RunAll({command}, 1);
    };
    // The order matters: the ratios printed below divide entry 1 by entry 0 and entry 3 by entry
    // 2.
    const Way ways[] = {
        {"one process per input, 1 at a time", [&] { return perProcess(1); }},
        {"batch --jobs 1 (1 worker)", [&] { return batch(1); }},
        {"one process per input, 2 at a time", [&] { return perProcess(2); }},
        {"batch --jobs 2 (2 workers)", [&] { return batch(2); }},
    };
    std::vector<std::vector<Figures>> runs(std::size(ways));
    // Each round runs all four ways, so a slow drift in the machine's speed is spread over them
    // instead of falling on one.
    for (int round = 0; round < rounds; ++round)
        for (size_t w = 0; w < std::size(ways); ++w) {
            // These conversions do not pass --overwrite, so each starts with an empty output
            // folder. The clearing happens outside RunAll's clock.
            EmptyFolder(out);
            runs[w].push_back(ways[w].run());
        }
    std::printf("%-38s %9s %9s %14s\n", "40 clips", "wall", "CPU", "CPU per input");
    std::vector<Figures> medians;
    for (size_t w = 0; w < std::size(ways); ++w) {
        medians.push_back(MedianOf(runs[w]));
        std::printf("%-38s %8.2fs %8.2fs %12.0fms\n", ways[w].name, medians[w].wall, medians[w].cpu,
                    1000 * medians[w].cpu / inputs.size());
    }
    std::printf("batch / one process per input, 1 at a time: wall %.2f, CPU %.2f\n", medians[1].wall / medians[0].wall,
                medians[1].cpu / medians[0].cpu);
    std::printf("batch / one process per input, 2 at a time: wall %.2f, CPU %.2f\n\n",
                medians[3].wall / medians[2].wall, medians[3].cpu / medians[2].cpu);

    // --- the start-up cost of one process ---
    const bool gst = OnPath("gst-launch-1.0");
    const std::string audioClip = inputs[0];
    const std::string gstTarget = (out / "gst.m4a").string();
    struct Job {
        const char *name;
        std::vector<std::string> command;
        bool available;
    };
    // Each "!" is an argument of its own, passed directly because no shell is involved.
    const Job jobs[] = {
        {"velmora-engine -version", {engine, "-version"}, true},
        {"gst-launch-1.0 --version", {"gst-launch-1.0", "--version"}, gst},
        {"gst-launch-1.0 fakesrc ! fakesink",
         {"gst-launch-1.0", "-q", "fakesrc", "num-buffers=1", "!", "fakesink"},
         gst},
        {"velmora-convert, 1 s FLAC to M4A", {convert, "--overwrite", "-d", out.string(), audioClip}, true},
        {"gst-launch-1.0, 1 s FLAC to M4A",
         {"gst-launch-1.0", "-q", "filesrc", "location=" + audioClip, "!", "flacparse", "!", "flacdec", "!",
          "audioconvert", "!", "audioresample", "!", "voaacenc", "!", "mp4mux", "!", "filesink",
          "location=" + gstTarget},
         gst},
    };
    std::printf("%-38s %9s %9s   (one process, median of %d)\n", "start-up", "wall", "CPU", kStartupRuns);
    // Emptied once for all the jobs, not per run, so the repeated velmora-convert job passes
    // --overwrite.
    EmptyFolder(out);
    for (const Job &job : jobs) {
        if (!job.available) {
            std::printf("%-38s  gst-launch-1.0 is not installed (scripts/install-deps installs it)\n", job.name);
            continue;
        }
        std::vector<Figures> samples;
        for (int i = 0; i < kStartupRuns; ++i) samples.push_back(RunAll({job.command}, 1));
        const Figures m = MedianOf(samples);
        std::printf("%-38s %7.1fms %7.1fms\n", job.name, 1000 * m.wall, 1000 * m.cpu);
    }

    // Where the engine's start-up goes in the dynamic loader.
    const std::string statistics = (folder / "ld-statistics.txt").string();
    double cpu = 0;
    // The loader writes its statistics to standard error, which Start sends to this file; Finish
    // returns before the file is read, so the output is complete.
    Finish(Start({engine, "-version"}, {"LD_DEBUG=statistics"}, statistics), "LD_DEBUG=statistics", cpu);
    std::printf("\nvelmora-engine -version under LD_DEBUG=statistics (the dynamic loader's own account):\n");
    if (std::FILE *file = std::fopen(statistics.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, file)) {
            // "  12345:  total startup time in dynamic loader: 4567 cycles" -> the text.
            const char *text = std::strchr(line, ':');
            text = text ? text + 1 : line;
            while (*text == ' ' || *text == '\t') ++text;
            // fgets keeps the newline, so the format adds none.
            if (*text) std::printf("  %s", text);
        }
        std::fclose(file);
    }
    // Only the converted output goes; the clips stay for the next run.
    fs::remove_all(out);
    return 0;
}
