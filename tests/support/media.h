// Test media: the names of the files that the fixture generator
// (tests/fixtures/gen_fixtures.cpp, CTest fixture "media") writes into
// VELMORA_MEDIA_DIR, and helpers that inspect media files with the libraries.
//
// Every video frame of a generated file is flat: luma FixtureLuma(i) for frame
// i, chroma 128, so a decoded frame's level tells which source frame it came
// from (the level repeats every 55 frames). Audio is a 440 Hz sine. Unless
// said otherwise: 160x120, 25 fps, 2 s, H.264 (libx264, B-frames, one key frame
// per second) and AAC stereo 44100 Hz.
//
// A kind whose encoder is missing from the local library build is skipped by
// the generator with a message; a test that needs it fails (RequireMedia).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

namespace media {

// Video + audio, MP4 as the muxer writes it (moov after mdat).
inline constexpr const char *kVideoAudioMp4 = "video_audio.mp4";
// Video + audio, Matroska (same content as kVideoAudioMp4).
inline constexpr const char *kVideoAudioMkv = "video_audio.mkv";
// Video only, no audio stream (MP4).
inline constexpr const char *kVideoOnlyMp4 = "video_only.mp4";
// Audio only: PCM s16le stereo 44100 Hz, 2 s.
inline constexpr const char *kAudioWav = "audio.wav";
// Audio only, lossy: MP3 (libmp3lame; MP2 in an .mp3 name if lame is missing)
// stereo 44100 Hz 128 kbit/s, 2 s.
inline constexpr const char *kAudioMp3 = "audio.mp3";
// Audio only, Opus (libopus) stereo 48000 Hz in Ogg, 2 s.
inline constexpr const char *kAudioOpusOgg = "audio_opus.ogg";
// Audio only, 5.1 (six channels): AAC 48000 Hz in M4A, 2 s.
inline constexpr const char *kAudio51M4a = "audio_5_1.m4a";
// Audio (MP3) with a 64x64 PNG cover picture (attached_pic disposition).
inline constexpr const char *kAudioCoverMp3 = "audio_cover.mp3";
// Two audio streams (AAC stereo "eng", MP3 mono "fra") and one SubRip
// subtitle stream, no video (Matroska).
inline constexpr const char *kTwoAudioSubsMkv = "two_audio_subs.mkv";
// A single SubRip subtitle stream and nothing else (Matroska).
inline constexpr const char *kSubtitleOnlyMkv = "subtitle_only.mkv";
// Odd sizes, video only, 5 frames each (no B-frames): 854x480, 1366x768,
// portrait 1080x1920.
inline constexpr const char *kSize854x480 = "size_854x480.mp4";
inline constexpr const char *kSize1366x768 = "size_1366x768.mp4";
inline constexpr const char *kSizePortrait1080x1920 = "size_1080x1920.mp4";
// Non-square pixels: 176x144 with sample aspect ratio 16:11 (display 16:9),
// video + audio (MP4).
inline constexpr const char *kNonSquarePixelsMp4 = "sar_16_11.mp4";
// 10-bit source: H.264 High 10, yuv420p10le, video + audio (Matroska).
inline constexpr const char *kTenBitMkv = "yuv420p10.mkv";
// 4:4:4 source: H.264 High 4:4:4, yuv444p, video + audio (Matroska).
inline constexpr const char *kYuv444Mkv = "yuv444p.mkv";
// Rotated: 160x120 stored, display matrix turns it 90 degrees clockwise
// (av_display_rotation_get gives -90), video + audio (MP4); the sound is
// silent for 0.2 s from 1.2 s (frame 30).
inline constexpr const char *kRotated90Mp4 = "rotated_90.mp4";
// Frame rates other than 25: video + audio at 50 fps and at 10 fps (MP4).
inline constexpr const char *kFps50Mp4 = "fps_50.mp4";
inline constexpr const char *kFps10Mp4 = "fps_10.mp4";
// Video + audio, 3 s, with three chapters ("One", "Two", "Three", 1 s each),
// title "Velmora chapters" and stream languages video "fra", audio "eng"
// (Matroska); the sound is silent for 0.2 s from 1.6 s (frame 40).
inline constexpr const char *kChaptersMkv = "chapters.mkv";
// Video + audio, 10 s at 640x480 (Matroska): a conversion long enough to be
// watched and stopped midway.
inline constexpr const char *kLongVideoMkv = "long_640x480.mkv";
// Audio with an attached cover picture in other containers: FLAC with a
// 64x64 PNG cover, M4A (AAC) with a 64x64 JPEG cover.
inline constexpr const char *kAudioCoverFlac = "audio_cover.flac";
inline constexpr const char *kAudioCoverM4a = "audio_cover.m4a";
// Video + audio that also carries a 320x320 PNG cover picture, larger than
// the 160x120 video (MP4).
inline constexpr const char *kVideoCoverMp4 = "video_cover.mp4";
// Video + audio as if joined from two recordings (Matroska): 4 s of video
// and 6 s of sound whose timestamps start again at 0 after 2 s, so that
// from 2 s on the audio's times repeat 0 to 2 s before they go on to 4 s.
// The sound is silent from 5.0 to 5.2 s of its own time, where its
// timestamps say 3.0 to 3.2 s: the time of video frame 75.
inline constexpr const char *kAudioRestartMkv = "audio_restart.mkv";
// Video + audio in MPEG-TS, 2 s, with one broken timestamp as in a damaged
// broadcast recording: the first video packet from 1 s on says it is
// decoded 24 hours after it is shown.
inline constexpr const char *kTimestampJumpTs = "timestamp_jump.ts";
// Video only (Matroska), a still picture shown for an hour: three frames at
// 0, 1800 and 3600 s.
inline constexpr const char *kSparseVideoMkv = "sparse_video.mkv";
// Video + audio in MPEG-TS, 4 s, whose timestamps start at 3600 s.
inline constexpr const char *kLateStartTs = "start_3600.ts";
// Video only, 1280x720, 10 frames (H.264, Matroska).
inline constexpr const char *kSize1280x720 = "size_1280x720.mkv";
// Damaged timelines, video + audio unless said otherwise. The sound of each
// is silent for 0.2 s from a marker time (its sound's own time), which shows
// whether the sound stays in step with the picture.
// Matroska, 2 s, whose every packet from 1 s on is stored 2 hours later: its
// index and duration claim 2 h; marker at 1.6 s.
inline constexpr const char *kIndexClaimsHoursMkv = "index_claims_hours.mkv";
// AVI (MPEG-4 video, AAC), 2 s, whose audio stream header's time scale
// is 4000 times too large: its 88 sound packets lie 93 s apart, over 2 h
// 15 min; marker at 1.6 s.
inline constexpr const char *kDamagedHeaderAvi = "damaged_header.avi";
// MPEG-TS, 5 s, whose packets from 2.5 s on are stored 6.9 s later, as if a
// stretch had been cut out of the recording; marker at 3.6 s.
inline constexpr const char *kSplicedTs = "spliced.ts";
// ASF (WMV2 + WMA2, millisecond timestamps), 4 s, without the audio packets
// shown from 1.0 to 1.6 s; marker at 3.0 s.
inline constexpr const char *kAudioHolesAsf = "audio_holes.asf";
// Matroska, 4 s of picture and 4.3 s of sound whose blocks from 2.0 s on are
// stored 0.3 s earlier, over the sound before them; marker at 3.3 s (stored
// at 3.0 s).
inline constexpr const char *kAudioOverlapMkv = "audio_overlap.mkv";
// Video only, two frames at 1 fps (2 s): MPEG-4 in AVI, WMV2 in ASF, H.264
// in MP4 and in Matroska.
inline constexpr const char *kLowFpsAvi = "low_fps.avi";
inline constexpr const char *kLowFpsAsf = "low_fps.asf";
inline constexpr const char *kLowFpsMp4 = "low_fps.mp4";
inline constexpr const char *kLowFpsMkv = "low_fps.mkv";
// Matroska, 10 s, as a screen recording: no video frame from 1 s to 9 s
// (the picture stands still) while the sound plays on; marker at 9.0 s,
// when the picture moves again (frame 225).
inline constexpr const char *kStillScreenMkv = "still_screen.mkv";
// Media no decoder here reads: a MIDI file (two tracks of notes, no
// sound) and an animated WebP (three 64x48 frames at 5 fps).
inline constexpr const char *kMidiFile = "tune.mid";
inline constexpr const char *kAnimatedWebp = "animated.webp";
// SubRip cues that overlap: "One" at 1.0 s for 4000 ms, "Two" at 2.5 s for
// 1000 ms, "Three" at 4.0 s for 500 ms (Matroska, nothing else).
inline constexpr const char *kSubtitleOverlapMkv = "subtitle_overlap.mkv";
// MP3 audio (stereo 44100 Hz, 2 s) in NUT whose every packet holds two
// MP3 frames.
inline constexpr const char *kMp3PairsNut = "mp3_pairs.nut";
// Video only, 320x240, 4 s: a moving, detailed picture with grain that
// needs a steady share of bits per frame (for rate control), H.264.
inline constexpr const char *kTexturedMkv = "textured.mkv";
// Video + audio (Matroska) whose audio (5 s) outlasts its video (3 s); the
// sound is silent for 0.2 s from 2.4 s (frame 60).
inline constexpr const char *kAudioOutlastsVideoMkv = "audio_outlasts_video.mkv";
// Variable frame rate, video + audio, 3 s (MP4, millisecond times): 75
// frames whose gaps are 16, 24, 88, 36 and 36 ms in turn, so frame i is
// shown at 200 * (i / 5) ms plus 0, 16, 40, 128 or 164 ms; the sound is
// silent for 0.2 s from 1.64 s (frame 42).
inline constexpr const char *kVariableRateMp4 = "variable_rate.mp4";
// A frame rate that changes, video + audio, 3 s (Matroska): 75 frames at
// 50 fps, then 30 frames at 20 fps from 1.5 s (frame i >= 75 at
// 1.5 + (i - 75) / 20 s); the sound is silent for 0.2 s from 2.0 s
// (frame 85).
inline constexpr const char *kRateChangeMkv = "rate_change.mkv";
// Video + audio (Matroska), 4 s of picture and sound from 1.0 s to 2.5 s
// only.
inline constexpr const char *kAudioInPartMkv = "audio_in_part.mkv";
// Video + audio (Matroska), 2 s, whose audio packets shown from 1.0 to
// 1.5 s hold noise that the decoder refuses.
inline constexpr const char *kGarbledAudioMkv = "garbled_audio.mkv";
// A still picture with soft detail under grain that is new in every frame
// (up to 6 levels at 1280x720, 4 at 1920x1080), 2 s each (H.264, Matroska):
// an encoder's bits follow its quantiser, so that MPEG-4 two-pass targets
// of about 1 to 2 Mbit/s can be met at both sizes.
inline constexpr const char *kGrain1280x720 = "grain_1280x720.mkv";
inline constexpr const char *kGrain1920x1080 = "grain_1920x1080.mkv";
// A still soft picture with a detailed patch a fifth of its size moving
// across it, 2 s (H.264, Matroska): ordinary content for a target of a few
// hundred kbit/s.
inline constexpr const char *kPatch1280x720 = "patch_1280x720.mkv";
// kVideoAudioMkv / kVideoAudioMp4 cut to the first half of their bytes.
inline constexpr const char *kTruncatedMkv = "truncated.mkv";
inline constexpr const char *kTruncatedMp4 = "truncated.mp4";
// VP8 video (160x120, 2 s) and Opus audio in WebM.
inline constexpr const char *kVideoAudioWebm = "video_audio.webm";
// kVideoAudioWebm cut 64 bytes into its first cluster: the stream headers
// and part of the first frame, not one whole frame.
inline constexpr const char *kCutWebm = "cut_in_first_frame.webm";
// kAudioWav with a data chunk that says (and holds) 7 bytes.
inline constexpr const char *kSevenByteWav = "seven_bytes.wav";
// A file of zero bytes.
inline constexpr const char *kEmptyFile = "empty.mp4";
// 4096 pseudo-random bytes that no demuxer recognises.
inline constexpr const char *kGarbageFile = "garbage.mp4";
// Textured H.264 video (320x240, 2 s, no audio) in MPEG-TS whose second
// picture has damaged slice data: its decoder reports errors and conceals
// them (a damaged macroblock).
inline constexpr const char *kDamagedMacroblockTs = "damaged_macroblock.ts";

// The luma level of generated frame `index`.
inline int FixtureLuma(int index)
{
    return 16 + (8 * index) % 220;
}

// Full path of a generated file: VELMORA_MEDIA_DIR "/" name.
std::string MediaPath(const std::string &name);

// True if the generated file exists; otherwise records a test failure
// naming it, so that a test without its fixture fails instead of passing
// with nothing checked. Use as ASSERT_TRUE(media::RequireMedia(name)).
bool RequireMedia(const std::string &name);

// What the libraries report about one stream of a file, plus what decoding
// every packet of it gave.
struct StreamInfo {
    int index = -1;
    std::string codec_type; // "video", "audio", "subtitle", "data", "attachment"
    std::string codec_name; // the codec descriptor's name, e.g. "h264", "aac"
    std::string profile;    // e.g. "Main", "LC"; empty when unknown
    std::string pix_fmt;    // video: e.g. "yuv420p"
    std::string sample_fmt; // audio: e.g. "fltp"
    std::string language;   // the stream's "language" tag, if any
    bool attached_pic = false;
    int width = 0, height = 0;
    AVRational sample_aspect_ratio{0, 1};
    AVRational avg_frame_rate{0, 1};
    AVRational r_frame_rate{0, 1};
    int rotation = 0; // av_display_rotation_get of the display matrix, rounded; 0 without one
    int sample_rate = 0;
    int channels = 0;
    int64_t bit_rate = 0;  // codec parameters' bit rate (0 when unknown)
    double duration = 0;   // seconds (stream duration, 0 when unknown)
    int64_t packets = 0;   // packets read from the demuxer
    int64_t frames = 0;    // frames (or audio frames) decoded, after draining
    int64_t samples = 0;   // audio samples per channel decoded
    int decode_errors = 0; // failed send/receive calls
    std::vector<int> luma; // video: luma of the centre pixel of each decoded frame (8-bit scale)
};

struct MediaInfo {
    bool opened = false; // avformat_open_input and find_stream_info succeeded
    std::string error;   // the library's text when not opened
    std::string format_name;
    double duration = 0; // seconds (container duration, 0 when unknown)
    int64_t bit_rate = 0;
    std::string title; // the container's "title" tag
    int chapters = 0;
    std::vector<StreamInfo> streams;

    // The first stream of a type ("video", "audio", ...), or null.
    const StreamInfo *First(const std::string &codec_type) const;
};

// Opens `path` with the libraries and describes it. With decode = true every
// packet of every audio and video stream is decoded (decoders drained at the
// end), filling packets, frames, samples, decode_errors and luma.
MediaInfo ProbeFile(const std::string &path, bool decode = true);

// Records a test failure for each way `actual` (probed and decoded) is laid
// out otherwise than `expected`: the format, chapters and title, and for
// each stream its type, codec, profile, picture (size, pixel format, pixel
// aspect ratio, frame rate, rotation, attached picture), sound (rate,
// channels, sample format), language, and its packet, frame and sample
// counts; and for each decoding error of `actual`.
void ExpectSameLayout(const MediaInfo &expected, const MediaInfo &actual);

// The four-letter types of the top-level boxes of an ISO base media file (MP4,
// M4A), in file order. Stops at the first box whose size is invalid; reads
// only the box headers.
std::vector<std::string> TopLevelBoxes(const std::string &path);

} // namespace media
