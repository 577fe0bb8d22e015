// Media kind probe: decides from a file's streams what kind of result a
// conversion gives.
#pragma once

#include <atomic>
#include <cstdint>

// The probe's verdict (a 32-bit signed value).
enum MediaKind : int32_t {
    MediaKindUnreadable = -1, // the file could not be opened or its streams not analysed
    MediaKindNeither = 0,     // opened, but no audio or video stream (subtitles, data, nothing)
    MediaKindAudio = 1,       // at least one audio stream and no video stream
    MediaKindVideo = 2,       // at least one video stream (a cover picture counts as video)
};

// Opens `path` (a zero-terminated UTF-8 path) with libavformat, analyses its
// streams and returns a MediaKind. On failure writes "Failed to open input
// file.\n" or "Failed to retrieve input stream information.\n" to standard
// error and returns -1. Keeps no state between calls and leaves nothing open;
// safe to call from any thread.
int ProbeMediaKind(const char *path);

// The same, abandoned as soon as `cancel` (when not null) is raised: the
// library's blocking I/O is interrupted and the verdict is -1.
int ProbeMediaKind(const char *path, const std::atomic<bool> *cancel);
