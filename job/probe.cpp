// Media kind probe.
#include "job/probe.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <sys/stat.h>

#include "engine/engine.h"

namespace {

// AVIOInterruptCB callback: non-zero once the flag in opaque is raised.
int ProbeInterrupted(void *opaque)
{
    const auto *cancel = static_cast<const std::atomic<bool> *>(opaque);
    return cancel && cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

} // namespace

int ProbeMediaKind(const char *path)
{
    return ProbeMedia(path, nullptr).kind;
}

int ProbeMediaKind(const char *path, const std::atomic<bool> *cancel)
{
    return ProbeMedia(path, cancel).kind;
}

std::string UnreadableInputReason(const MediaProbe &probe)
{
    switch (probe.failure) {
    case ProbeFailure::None:
        break;
    case ProbeFailure::NotFound:
        return "The input was not found.";
    case ProbeFailure::NotReadable:
        return "The input cannot be read: " + probe.reason + ".";
    case ProbeFailure::Folder:
        return "The input is a folder, not a media file.";
    case ProbeFailure::NotRegular:
        return "The input is not a regular file (a pipe or a device), not a media file.";
    case ProbeFailure::UnknownFormat:
        return "The input is not a media file: no known format (" + probe.reason + ").";
    case ProbeFailure::NoStreamInfo:
        return "The input is not a media file: its streams cannot be analysed.";
    case ProbeFailure::Stopped:
        return "Stopped.";
    }
    return "The input is not a media file: it holds no audio or video stream.";
}

MediaProbe ProbeMedia(const char *path, const std::atomic<bool> *cancel)
{
    // A probe belongs to no engine run, also while one goes on beside it:
    // without a route of its own (a job's), its lines go to the process log.
    std::optional<ThreadLogRoute> route;
    if (!ThreadLogRoute::Current()) route.emplace();
    MediaProbe probe;
    auto refuse = [&](ProbeFailure failure, std::string reason) {
        std::fprintf(stderr, "Failed to open input file.\n");
        std::fprintf(stderr, "%s: %s\n", path ? path : "(no name)", reason.c_str());
        probe.failure = failure;
        probe.reason = std::move(reason);
        return probe;
    };
    auto systemError = [](int error) {
        char text[AV_ERROR_MAX_STRING_SIZE] = "";
        av_strerror(AVERROR(error), text, sizeof text);
        return std::string(text);
    };
    if (!path) return refuse(ProbeFailure::NotFound, "no input");
    std::error_code error;
    const std::string absolute = std::filesystem::absolute(path, error).string();
    if (error) return refuse(ProbeFailure::NotReadable, error.message());
    // Opening a FIFO or a device would block or never end.
    struct stat st {};
    if (stat(absolute.c_str(), &st) != 0) {
        const int cause = errno;
        return refuse(cause == ENOENT || cause == ENOTDIR ? ProbeFailure::NotFound : ProbeFailure::NotReadable,
                      systemError(cause));
    }
    if (S_ISDIR(st.st_mode)) return refuse(ProbeFailure::Folder, "a folder");
    if (!S_ISREG(st.st_mode)) return refuse(ProbeFailure::NotRegular, "not a regular file");

    AVFormatContext *context = avformat_alloc_context();
    if (!context) return refuse(ProbeFailure::NotReadable, "out of memory");
    context->interrupt_callback.callback = ProbeInterrupted;
    context->interrupt_callback.opaque = const_cast<std::atomic<bool> *>(cancel);
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // On failure avformat_open_input frees the context it was given.
    const int opened = avformat_open_input(&context, absolute.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = "";
        av_strerror(opened, text, sizeof text);
        if (ProbeInterrupted(const_cast<std::atomic<bool> *>(cancel))) return refuse(ProbeFailure::Stopped, "stopped");
        if (opened == AVERROR(ENOENT)) return refuse(ProbeFailure::NotFound, text);
        // A system error is the system's; anything else is the content.
        const bool system = opened == AVERROR(EACCES) || opened == AVERROR(EPERM) || opened == AVERROR(EIO) ||
                            opened == AVERROR(ENOMEM) || opened == AVERROR(EMFILE) || opened == AVERROR(ENFILE);
        return refuse(system ? ProbeFailure::NotReadable : ProbeFailure::UnknownFormat, text);
    }
    const bool analysed = avformat_find_stream_info(context, nullptr) >= 0;
    // Streams found before a stop are no verdict.
    if (!analysed || ProbeInterrupted(context->interrupt_callback.opaque)) {
        std::fprintf(stderr, "Failed to retrieve input stream information.\n");
        avformat_close_input(&context);
        probe.failure = analysed ? ProbeFailure::Stopped : ProbeFailure::NoStreamInfo;
        probe.reason = analysed ? "stopped" : "its streams cannot be analysed";
        return probe;
    }
    bool video = false, audio = false, cover = false;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream *stream = context->streams[i];
        const AVMediaType type = stream->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO && (stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            // Cover art: an M4A stores JPEG and PNG pictures.
            const AVCodecID id = stream->codecpar->codec_id;
            cover = cover || id == AV_CODEC_ID_MJPEG || id == AV_CODEC_ID_PNG;
        } else if (type == AVMEDIA_TYPE_VIDEO) {
            video = true;
        } else if (type == AVMEDIA_TYPE_AUDIO) {
            audio = true;
        }
        const bool timed = (type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) ||
                           type == AVMEDIA_TYPE_AUDIO;
        if (timed && stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
            probe.duration =
                std::max(probe.duration, static_cast<double>(stream->duration) * av_q2d(stream->time_base));
    }
    if (probe.duration == 0 && context->duration != AV_NOPTS_VALUE && context->duration > 0)
        probe.duration = static_cast<double>(context->duration) / AV_TIME_BASE;
    avformat_close_input(&context);
    probe.kind = video ? MediaKindVideo : audio ? MediaKindAudio : MediaKindNeither;
    probe.audio = audio;
    probe.coverArt = probe.kind == MediaKindAudio && cover;
    return probe;
}
