// Media kind probe.
#include "job/probe.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdio>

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
    return ProbeMediaKind(path, nullptr);
}

int ProbeMediaKind(const char *path, const std::atomic<bool> *cancel)
{
    // Format registration is automatic in this generation of the libraries.
    AVFormatContext *context = path ? avformat_alloc_context() : nullptr;
    if (context) {
        context->interrupt_callback.callback = ProbeInterrupted;
        context->interrupt_callback.opaque = const_cast<std::atomic<bool> *>(cancel);
    }
    // On failure avformat_open_input frees the context it was given.
    if (!context || avformat_open_input(&context, path, nullptr, nullptr) < 0) {
        std::fprintf(stderr, "Failed to open input file.\n");
        return MediaKindUnreadable;
    }
    const bool analysed = avformat_find_stream_info(context, nullptr) >= 0;
    // Streams found before a stop are no verdict.
    if (!analysed || ProbeInterrupted(context->interrupt_callback.opaque)) {
        std::fprintf(stderr, "Failed to retrieve input stream information.\n");
        avformat_close_input(&context);
        return MediaKindUnreadable;
    }
    bool video = false, audio = false;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        // The stream's type after analysis; attached pictures are video too.
        const AVMediaType type = context->streams[i]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO) video = true;
        else if (type == AVMEDIA_TYPE_AUDIO) audio = true;
    }
    avformat_close_input(&context);
    if (video) return MediaKindVideo;
    return audio ? MediaKindAudio : MediaKindNeither;
}
