// The conversion job: probe, engine run into a private temporary directory,
// fast-start rewrite into the chosen folder, clean-up, finish notice.
#include "job/job.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include "engine/engine.h"
#include "job/faststart.h"
#include "job/probe.h"

namespace fs = std::filesystem;

std::string StatusMessage;
std::string InputPath;
std::string OutputFolder;
std::string OutputBaseName;
std::string JobTemporaryPath;
std::atomic<int32_t> JobMediaKind{0};
std::atomic<uint32_t> JobsFinished{0};

static const char *Extension(int kind)
{
    return kind == 2 ? ".mp4" : kind == 1 ? ".m4a" : nullptr;
}

std::string JobFinalPath(int kind, const std::string &folder, const std::string &baseName)
{
    const char *extension = Extension(kind);
    if (!extension) return {};
    return (fs::path(folder) / (baseName + extension)).string();
}

std::string JobTemporaryName(int kind)
{
    const char *extension = Extension(kind);
    if (!extension) return {};
    return "tmp_" + std::to_string(static_cast<long>(getpid())) + extension;
}

std::vector<std::string> JobArgumentVector(int kind, const std::string &input, const std::string &temporary)
{
    if (kind == 2) {
        // "-2" keeps the height even, which H.264 in 4:2:0 needs; yuv420p is
        // what Main profile can carry whatever the source's pixel format.
        return {".", "-i", input, "-acodec", "aac", "-strict", "-2", "-vf", "scale=480:-2", "-r", "25",
                "-vcodec", "h264", "-profile:v", "main", "-pix_fmt", "yuv420p", temporary};
    }
    if (kind == 1) {
        return {".", "-i", input, "-acodec", "aac", "-strict", "-2", "-ac", "2", "-ar", "44100",
                "-ab", "96000", temporary};
    }
    return {};
}

bool IsValidBaseName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string ToAnsiPath(const std::string &text)
{
    return std::string(text);
}

// ---------------------------------------------------------------------------
// Finishing
// ---------------------------------------------------------------------------

static void JobError(const std::string &text)
{
    av_log(nullptr, AV_LOG_ERROR, "%s\n", text.c_str());
}

static bool SameFile(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Copies source to a hidden partial file beside target, flushes it to disk
// and renames it over target. On failure the target is as it was and no
// partial file is left.
static bool CopyIntoPlace(const std::string &source, const std::string &target)
{
    const fs::path targetPath(target);
    std::string partial = (targetPath.parent_path() / ("." + targetPath.filename().string() + ".part-XXXXXX")).string();
    const int out = mkstemp(partial.data());
    if (out < 0) {
        JobError("Cannot create a file beside " + target + ": " + std::strerror(errno));
        return false;
    }
    bool ok = false;
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in >= 0) {
        ok = true;
        static char buffer[1 << 20];
        for (;;) {
            const ssize_t got = read(in, buffer, sizeof buffer);
            if (got == 0) break;
            if (got < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            for (ssize_t done = 0; done < got;) {
                const ssize_t put = write(out, buffer + done, static_cast<size_t>(got - done));
                if (put < 0 && errno == EINTR) continue;
                if (put <= 0) {
                    ok = false;
                    break;
                }
                done += put;
            }
            if (!ok) break;
        }
        close(in);
    }
    // mkstemp makes the file private; the result is an ordinary file.
    ok = ok && fchmod(out, 0644) == 0 && fsync(out) == 0;
    ok = close(out) == 0 && ok;
    ok = ok && rename(partial.c_str(), target.c_str()) == 0;
    if (!ok) {
        JobError("Cannot write " + target + ": " + std::strerror(errno));
        unlink(partial.c_str());
    }
    return ok;
}

bool PublishJobResult(const std::string &temporary, const std::string &target)
{
    struct stat before {};
    const bool hadTarget = stat(target.c_str(), &before) == 0;

    std::string rewriteArgs[3] = {".", temporary, target};
    char *vector[4] = {rewriteArgs[0].data(), rewriteArgs[1].data(), rewriteArgs[2].data(), nullptr};
    if (FastStartRewrite(vector) != 0) return false;

    // The rewriter replaces the target by renaming a new file over it, so a
    // target that is new (or has a new inode) was written by it. Otherwise
    // there was nothing to do: the index already stands first.
    struct stat after {};
    if (stat(target.c_str(), &after) == 0 &&
        (!hadTarget || after.st_ino != before.st_ino || after.st_dev != before.st_dev)) {
        return true;
    }
    // Same file system: one atomic rename. Else a copy through a partial file.
    if (rename(temporary.c_str(), target.c_str()) == 0) return true;
    if (errno != EXDEV) {
        JobError("Cannot move the result to " + target + ": " + std::strerror(errno));
        return false;
    }
    return CopyIntoPlace(temporary, target);
}

static std::string MakePrivateDirectory()
{
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string pattern = (base / "velmora-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        JobError("Cannot create a temporary directory in " + base.string() + ": " + std::strerror(errno));
        return {};
    }
    return pattern;
}

// The steps of one job; returns the status text.
static const char *ConvertOnce()
{
    const std::string input = ToAnsiPath(InputPath);
    const int kind = ProbeMediaKind(input.c_str());
    JobMediaKind = kind;
    if (kind != 1 && kind != 2) return kStatusUnrecognised;
    const char *failed = kind == 2 ? kStatusMp4Failed : kStatusM4aFailed;
    const char *done = kind == 2 ? kStatusMp4Done : kStatusM4aDone;

    if (!IsValidBaseName(OutputBaseName)) {
        JobError("The output name \"" + OutputBaseName + "\" is not a plain file name.");
        return failed;
    }
    std::error_code error;
    if (!fs::is_directory(ToAnsiPath(OutputFolder), error)) {
        JobError("The output folder \"" + OutputFolder + "\" is not a folder.");
        return failed;
    }
    const std::string target = JobFinalPath(kind, ToAnsiPath(OutputFolder), ToAnsiPath(OutputBaseName));
    if (SameFile(input, target)) {
        JobError("The output " + target + " is the input file itself.");
        return failed;
    }

    const std::string directory = MakePrivateDirectory();
    if (directory.empty()) return failed;
    JobTemporaryPath = (fs::path(directory) / JobTemporaryName(kind)).string();

    // This run's end must not be taken from the previous run's flags.
    EngineDone.store(0, std::memory_order_release);
    ProgressTotal = 0;
    ProgressCurrent = 0;
    {
        CSubThread engine;
        engine.post(MSG_RUN_ENGINE);
        engine.join();
    }
    const bool engineEnded = EngineDone.load(std::memory_order_acquire) == 1;
    const int code = EngineExitCode.load(std::memory_order_relaxed);

    bool ok = false;
    if (!engineEnded || code != 0) {
        // The engine has said why.
    } else if (fs::file_size(JobTemporaryPath, error) == 0 || error) {
        JobError("The conversion wrote no media.");
    } else {
        ok = PublishJobResult(JobTemporaryPath, target);
    }

    fs::remove_all(directory, error);
    JobTemporaryPath.clear();
    return ok ? done : failed;
}

void RunConversionJob(const std::function<void()> &finished)
{
    StatusMessage = ConvertOnce();
    JobsFinished.fetch_add(1, std::memory_order_release);
    if (finished) finished();
}

void RunEngineTask()
{
    const int kind = JobMediaKind;
    if (kind != 1 && kind != 2) return;
    // An absolute name is always read as a plain file, whatever its
    // characters (a relative "name:rest" would select a protocol).
    std::error_code error;
    fs::path input = fs::absolute(ToAnsiPath(InputPath), error);
    if (error) input = ToAnsiPath(InputPath);
    const std::vector<std::string> args = JobArgumentVector(kind, input.string(), JobTemporaryPath);

    std::string replay;
    for (const std::string &entry : args) replay += (replay.empty() ? "" : " ") + entry;
    av_log(nullptr, AV_LOG_VERBOSE, "Engine run: %s\n", replay.c_str());
    RunEngine(args, false);
}

// ---------------------------------------------------------------------------
// Progress relay
// ---------------------------------------------------------------------------

void RelayProgress(ProgressBarTarget &target, uint32_t jobsAtStart, const std::atomic<bool> &stop)
{
    int lastRange = -1;
    int lastPosition = -1;
    while (!stop && JobsFinished.load(std::memory_order_acquire) == jobsAtStart) {
        // Between runs the counters still hold the previous run's end.
        if (EngineDone.load(std::memory_order_acquire) == 0) {
            const int total = ProgressTotal;
            const int position = ProgressCurrent;
            if (total > 0) {
                if (total != lastRange) {
                    target.setRange(0, total);
                    lastRange = total;
                }
                if (position != lastPosition) {
                    target.setPos(position);
                    lastPosition = position;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
    if (stop) return;
    const int range = lastRange > 0 ? lastRange : 1;
    if (range != lastRange) target.setRange(0, range);
    target.setPos(range);
}
