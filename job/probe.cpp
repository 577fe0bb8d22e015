// Media kind probe.
#include "job/probe.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <sys/stat.h>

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

MediaProbe ProbeMedia(const char *path, const std::atomic<bool> *cancel)
{
    MediaProbe probe;
    auto refuse = [&](std::string reason) {
        std::fprintf(stderr, "Failed to open input file.\n");
        std::fprintf(stderr, "%s: %s\n", path ? path : "(no name)", reason.c_str());
        probe.reason = std::move(reason);
        return probe;
    };
    if (!path) return refuse("no input");
    std::error_code error;
    const std::string absolute = std::filesystem::absolute(path, error).string();
    if (error) return refuse(error.message());
    // Opening a FIFO or a device would block or never end.
    struct stat st {};
    if (stat(absolute.c_str(), &st) != 0) return refuse(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file");

    // Format registration is automatic in this generation of the libraries.
    AVFormatContext *context = avformat_alloc_context();
    if (!context) return refuse("out of memory");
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
        return refuse(text);
    }
    const bool analysed = avformat_find_stream_info(context, nullptr) >= 0;
    // Streams found before a stop are no verdict.
    if (!analysed || ProbeInterrupted(context->interrupt_callback.opaque)) {
        std::fprintf(stderr, "Failed to retrieve input stream information.\n");
        avformat_close_input(&context);
        probe.reason = analysed ? "stopped" : "its streams cannot be analysed";
        return probe;
    }
    bool video = false, audio = false, cover = false;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream *st = context->streams[i];
        const AVMediaType type = st->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO && (st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            // Cover art: an M4A stores JPEG and PNG pictures.
            const AVCodecID id = st->codecpar->codec_id;
            cover = cover || id == AV_CODEC_ID_MJPEG || id == AV_CODEC_ID_PNG;
        } else if (type == AVMEDIA_TYPE_VIDEO) {
            video = true;
        } else if (type == AVMEDIA_TYPE_AUDIO) {
            audio = true;
        }
    }
    avformat_close_input(&context);
    probe.kind = video ? MediaKindVideo : audio ? MediaKindAudio : MediaKindNeither;
    probe.coverArt = probe.kind == MediaKindAudio && cover;
    return probe;
}
