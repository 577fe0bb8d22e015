// Media kind probe: decides from a file's streams what kind of result a
// conversion gives.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// The probe's verdict (a 32-bit signed value).
enum MediaKind : int32_t {
    MediaKindUnreadable = -1, // the file could not be opened or its streams not analysed
    MediaKindNeither = 0,     // opened, but no audio or video stream (subtitles, data, nothing)
    MediaKindAudio = 1,       // at least one audio stream and no video stream
    MediaKindVideo = 2,       // at least one video stream (a cover picture alone does not count)
};

// Why the probe gave no verdict.
enum class ProbeFailure {
    None,          // a verdict (also MediaKindNeither)
    NotFound,      // no file of that name
    NotReadable,   // the system refused to open it (permission, I/O error…); reason says why
    Folder,        // a folder, not a file
    NotRegular,    // a FIFO, a device or a socket: never opened
    UnknownFormat, // opened, but no demuxer recognises it
    NoStreamInfo,  // recognised, but its streams cannot be analysed
    NoDecoder,     // a kind of media no decoder here reads; reason: kMidi, kAnimatedWebp or the codec's name
    Stopped,       // the cancel flag was raised
};

// What the probe found, with the reason when it gave no verdict.
struct MediaProbe {
    MediaKind kind = MediaKindUnreadable;
    bool audio = false;    // at least one audio stream (also beside video)
    bool coverArt = false; // audio with an attached JPEG or PNG picture, which an M4A keeps as its cover
    double duration = 0;   // the longest audio or video stream as the file declares it, seconds (0: unknown)
    int width = 0;         // the largest video stream's picture as stored (0: no video)
    int height = 0;
    ProbeFailure failure = ProbeFailure::None;
    std::string reason; // why the file cannot be read, in the system's or the libraries' words; empty with a verdict
};

// What a NoDecoder failure names besides a codec: a MIDI file (notes for a
// synthesiser, no sound) and an animated WebP (the WebP decoder reads still
// pictures only).
inline constexpr const char *kMidi = "MIDI";
inline constexpr const char *kAnimatedWebp = "animated WebP";

// The probe's failure in a person's words, one sentence about "the input":
// "The input was not found.", "The input is not a media file: no known
// format." and so on; for a verdict of 0, that it holds no audio or video.
std::string UnreadableInputReason(const MediaProbe &probe);

// Opens `path` like ProbeMediaKind and describes it. Only a regular file is
// opened (a FIFO or a device is refused at once), always as a plain file:
// a relative name is made absolute and no other protocol is allowed, so a
// name such as "concat:x" or "a:b.oga" is just a name.
MediaProbe ProbeMedia(const char *path, const std::atomic<bool> *cancel = nullptr);

// Opens `path` (a zero-terminated UTF-8 path) with libavformat, analyses its
// streams and returns a MediaKind: video when a stream is video other than
// an attached (cover) picture, else audio when one is audio. On failure
// writes "Failed to open input file.\n" (and a line with the reason) or
// "Failed to retrieve input stream information.\n" to standard error and
// returns -1. Keeps no state between calls and leaves nothing open;
// safe to call from any thread.
int ProbeMediaKind(const char *path);

// The same, abandoned as soon as `cancel` (when not null) is raised: the
// library's blocking I/O is interrupted and the verdict is -1.
int ProbeMediaKind(const char *path, const std::atomic<bool> *cancel);
