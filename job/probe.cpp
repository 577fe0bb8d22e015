// Media kind probe.
#include "job/probe.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdio>

int ProbeMediaKind(const char *path) {
    // Format registration is automatic in this generation of the libraries.
    AVFormatContext *context = nullptr;
    if (!path || avformat_open_input(&context, path, nullptr, nullptr) < 0) {
        std::fprintf(stderr, "Failed to open input file.\n");
        return MediaKindUnreadable;
    }
    if (avformat_find_stream_info(context, nullptr) < 0) {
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
