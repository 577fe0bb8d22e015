// Media kind probe.
#include "job/probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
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
    // A null flag means the probe cannot be stopped. Relaxed order is enough because only the
    // flag's own value is used here.
    const auto *cancel = static_cast<const std::atomic<bool> *>(opaque);
    return cancel && cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

// A kind of media told by its first bytes that no decoder here reads,
// whatever a demuxer makes of it (a MIDI file may pass for a damaged
// transport stream); empty for any other file.
std::string UndecodableKind(const std::string &path)
{
    unsigned char head[21] = {};
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return {};
    const size_t got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    if (got >= 4 && !std::memcmp(head, "MThd", 4)) return kMidi;
    // RIFF....WEBP with an extended header whose animation flag is set.
    if (got >= 21 && !std::memcmp(head, "RIFF", 4) && !std::memcmp(head + 8, "WEBPVP8X", 8) && (head[20] & 0x02))
        return kAnimatedWebp;
    return {};
}

// Whether an audio or video stream of the file has a decoder here.
bool AnyDecodable(const AVFormatContext *context)
{
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVCodecParameters *par = context->streams[i]->codecpar;
        const bool timed = par->codec_type == AVMEDIA_TYPE_AUDIO || par->codec_type == AVMEDIA_TYPE_VIDEO;
        if (timed && avcodec_find_decoder(par->codec_id)) return true;
    }
    return false;
}

// The codecs of the audio and video streams when none of them has a
// decoder here ("h264, aac"); empty when one has, or when there are none.
std::string MissingDecoders(const AVFormatContext *context)
{
    if (AnyDecodable(context)) return {};
    std::string missing;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVCodecParameters *par = context->streams[i]->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_AUDIO && par->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        missing += (missing.empty() ? "" : ", ") + std::string(avcodec_get_name(par->codec_id));
    }
    return missing;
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
    case ProbeFailure::NoDecoder:
        if (probe.reason == kMidi)
            return "The input is a MIDI file: it holds notes, not sound, and there is no synthesiser here to play "
                   "them.";
        if (probe.reason == kAnimatedWebp)
            return "The input is an animated WebP picture: the WebP decoder here reads still pictures only.";
        return "The input cannot be decoded here: there is no decoder for its " + probe.reason + " streams.";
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
        if (const std::string kind = UndecodableKind(absolute); !kind.empty())
            return refuse(ProbeFailure::NoDecoder, kind);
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
        if (!analysed) {
            if (const std::string kind = UndecodableKind(absolute); !kind.empty()) {
                probe.failure = ProbeFailure::NoDecoder;
                probe.reason = kind;
            }
        }
        return probe;
    }
    // Streams no decoder here reads would fail the conversion later with
    // the libraries' words; the probe names what is missing.
    std::string missing = UndecodableKind(absolute);
    // A build that can play MIDI would give it an audio stream.
    if (missing == kMidi && AnyDecodable(context)) missing.clear();
    if (missing.empty()) missing = MissingDecoders(context);
    if (!missing.empty()) {
        avformat_close_input(&context);
        return refuse(ProbeFailure::NoDecoder, missing);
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
            const AVCodecParameters *par = stream->codecpar;
            if (int64_t(par->width) * par->height > int64_t(probe.width) * probe.height) {
                probe.width = par->width;
                probe.height = par->height;
            }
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
