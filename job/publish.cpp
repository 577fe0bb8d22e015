// The end of a job: the check of what the engine wrote, and the move of the
// result into the chosen folder without ever replacing a file the user keeps.
#include "job/job.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "common/errortext.h"
#include "job/faststart.h"
#include "job/files.h"

namespace {

// Logs a failure and keeps it when none was kept yet.
void Failed(JobProblem *kept, JobFailure failure, const std::string &path, const std::string &detail,
            const std::string &reason)
{
    av_log(nullptr, AV_LOG_ERROR, "%s\n", reason.c_str());
    if (kept && !*kept) *kept = JobProblem{failure, path, detail, reason};
}

void Kept(JobProblem *problem, const std::string &target)
{
    Failed(problem, JobFailure::TargetAppeared, target, {},
           "The output " + target + " appeared while the job ran and is kept.");
}

void StoppedBefore(JobProblem *problem, const std::string &target)
{
    Failed(problem, JobFailure::Stopped, {}, {}, "Stopped before " + target + " was written.");
}

// A write into the output folder that failed with `error`: a full disk
// there, the file-size limit, a folder that became read-only or
// unwritable, or another failure in the system's words.
JobProblem WriteProblem(const std::string &target, int error, const std::string &reason)
{
    const std::string folder = std::filesystem::path(target).parent_path().string();
    const std::string words = error ? SystemErrorText(error) : reason;
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return {JobFailure::DiskFullOutput, folder, words, reason};
    case EFBIG:
        return {JobFailure::FileSizeLimit, target, words, reason};
    case EROFS:
        return {JobFailure::OutputFolderReadOnly, folder, words, reason};
    case EACCES:
    case EPERM:
        return {JobFailure::OutputFolderNotWritable, folder, words, reason};
    default:
        return {JobFailure::WriteFailed, target, words, reason};
    }
}

void WriteFailed(JobProblem *problem, const std::string &target, int error, const std::string &reason)
{
    const JobProblem failed = WriteProblem(target, error, reason);
    Failed(problem, failed.failure, failed.path, failed.detail, reason);
}

// Copies source to a partial file beside target and moves it into place.
// On failure the target is as it was and no partial file is left.
bool CopyIntoPlace(const std::string &source, const std::string &target, const std::atomic<bool> *cancel, bool replace,
                   JobProblem *problem)
{
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        const int cause = errno;
        Failed(problem, JobFailure::WriteFailed, target, SystemErrorText(cause),
               "Cannot read " + source + ": " + SystemErrorText(cause));
        return false;
    }
    PartialFile part(target);
    std::vector<uint8_t> buffer(size_t(1) << 20);
    const off_t size = lseek(in, 0, SEEK_END);
    CopyEnd end = CopyEnd::ReadFailed;
    if (size >= 0 && part.Create()) end = CopyBlocks(in, 0, uint64_t(size), part.fd(), buffer, cancel);
    const int copyError = errno;
    close(in);
    if (end == CopyEnd::Cancelled) {
        StoppedBefore(problem, target);
        return false;
    }
    if (end != CopyEnd::Done) {
        WriteFailed(problem, target, copyError, "Cannot write " + target + ": " + SystemErrorText(copyError));
        return false;
    }
    if (!part.Commit(replace)) {
        const int cause = errno;
        if (cause == EEXIST && !replace)
            Kept(problem, target);
        else
            WriteFailed(problem, target, cause, "Cannot write " + target + ": " + SystemErrorText(cause));
        return false;
    }
    return true;
}

// Frames of a stream as its container's index counts them (an MP4 lists
// every sample in its moov), else as the header says; none when the stream
// lasts no time at all (an encoder's priming packets around a few samples,
// cut away again by the edit list).
int64_t FrameCount(AVStream *stream)
{
    if (stream->duration != AV_NOPTS_VALUE && stream->duration <= 0) return 0;
    const int entries = avformat_index_get_entries_count(stream);
    return entries > 0 ? entries : stream->nb_frames;
}

} // namespace

JobProblem CheckJobResult(const std::string &temporary, const MediaProbe &probe)
{
    AVFormatContext *context = nullptr;
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const int opened = avformat_open_input(&context, temporary.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = "";
        av_strerror(opened, text, sizeof text);
        return {JobFailure::ResultUnreadable, {}, text, std::string("The result cannot be read back: ") + text + "."};
    }
    int64_t videoFrames = 0, audioFrames = 0;
    bool video = false, audio = false;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        AVStream *stream = context->streams[i];
        const AVMediaType type = stream->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            video = true;
            videoFrames += FrameCount(stream);
        } else if (type == AVMEDIA_TYPE_AUDIO) {
            audio = true;
            audioFrames += FrameCount(stream);
        }
    }
    avformat_close_input(&context);
    if (videoFrames == 0 && audioFrames == 0)
        return {JobFailure::NothingReadable, {}, {},
                "The result is empty: no audio or video could be read from the input."};
    if (probe.kind == MediaKindVideo && (!video || videoFrames == 0))
        return {JobFailure::ResultIncomplete, {}, "video",
                "The result is incomplete: no video could be read from the input."};
    if (probe.audio && (!audio || audioFrames == 0))
        return {JobFailure::ResultIncomplete, {}, "audio",
                "The result is incomplete: no audio could be read from the input."};
    return {};
}

JobProblem CheckResultLength(const std::string &temporary, const MediaProbe &probe, int64_t readSpanUs)
{
    // What the run read (its gaps closed) is the best witness; a header or
    // index may claim hours that are not there.
    const double justified = readSpanUs > 0 ? static_cast<double>(readSpanUs) / AV_TIME_BASE : probe.duration;
    if (!(justified > 0)) return {};
    AVFormatContext *context = nullptr;
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const int opened = avformat_open_input(&context, temporary.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) return {};
    double length = 0;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream *stream = context->streams[i];
        if (stream->duration != AV_NOPTS_VALUE)
            length = std::max(length, static_cast<double>(stream->duration) * av_q2d(stream->time_base));
    }
    avformat_close_input(&context);
    // A last picture held for its own time, an audio frame's padding.
    const double allowed = justified + std::max(kResultLengthMargin, 0.05 * justified);
    if (length <= allowed) return {};
    char detail[96];
    std::snprintf(detail, sizeof detail, "%.2f s from %.2f s of input", length, justified);
    return {JobFailure::ResultTooLong, {}, detail,
            std::string("The result would last longer than its input (") + detail + ")."};
}

bool PublishJobResult(const std::string &temporary, const std::string &target, JobProblem *problem,
                      const std::atomic<bool> *cancel, bool replace)
{
    // What writers killed on the way left in this folder goes first.
    SweepPartialFiles(std::filesystem::path(target).parent_path().string());
    const FastStartResult rewrite = FastStartRewriteFile(temporary, target, cancel, replace);
    if (rewrite.status == FastStartStatus::OutputExists) {
        Kept(problem, target);
        return false;
    }
    if (rewrite.status == FastStartStatus::Error) {
        // The rewriter logged its own line already.
        if (cancel && cancel->load(std::memory_order_relaxed))
            StoppedBefore(problem, target);
        else if (problem && !*problem)
            *problem = WriteProblem(target, rewrite.error, rewrite.reason);
        return false;
    }
    if (rewrite.status == FastStartStatus::Written) return true;
    // The index already stands first: the file itself becomes the target.
    if (cancel && cancel->load(std::memory_order_relaxed)) {
        StoppedBefore(problem, target);
        return false;
    }
    // Same file system: one atomic move. Else a copy through a partial file.
    if (MoveIntoPlace(temporary, target, replace)) return true;
    const int cause = errno;
    if (cause == EEXIST && !replace) {
        Kept(problem, target);
        return false;
    }
    if (cause != EXDEV) {
        WriteFailed(problem, target, cause, "Cannot move the result to " + target + ": " + SystemErrorText(cause));
        return false;
    }
    return CopyIntoPlace(temporary, target, cancel, replace, problem);
}
