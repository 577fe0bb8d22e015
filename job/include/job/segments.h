// The segments of a video result: stretches of the output's 25 fps grid
// that can be encoded one beside the other, each from its own decoder and
// starting with an IDR frame, and then joined into one H.264 stream.
//
// A segment is a value: the frames of the output grid it covers in, the
// encoded stretch out. Nothing in it refers to a process, a thread or a
// file, so that segments can be handed to other workers or kept to resume a
// stopped conversion.
//
// Times here are output times: 0 is the first output frame, which the
// engine puts at the input's start (its first timestamp). Whoever decodes a
// segment adds the input's start time to reach input timestamps.
#pragma once

#include <cstdint>
#include <vector>

// The output grid: 25 frames a second, 40 ms a frame.
inline constexpr int64_t kSegmentFrameRate = 25;
inline constexpr int64_t kSegmentFrameUs = 1000000 / kSegmentFrameRate;

// The length a planned segment has at least and at most (frames). At least
// 10 s: an IDR frame per segment then costs no more than the encoder's own
// keyframe interval (250 frames) does already. At most 60 s: long inputs
// still give every core work.
inline constexpr int64_t kSegmentMinFrames = 250;
inline constexpr int64_t kSegmentMaxFrames = 1500;

// How far before its start a segment's decoder seeks: frames before the
// start are decoded and dropped, so the frame that fills the first slot is
// the one a serial run would have used, whatever leading pictures an open
// GOP has around the keyframe the seek finds.
inline constexpr int64_t kSegmentPrerollUs = 1000000;

// One stretch of the output grid.
struct VideoSegment {
    int index = 0;           // its place in the result, from 0
    int64_t first_frame = 0; // its first output frame
    int64_t frame_count = 0; // its frames; -1 for the last, which runs to the input's end

    bool open_ended() const { return frame_count < 0; }
    // The output time of its first frame (microseconds).
    int64_t start_us() const { return first_frame * kSegmentFrameUs; }
    // The output time just past its last frame; -1 when open-ended.
    int64_t end_us() const { return open_ended() ? -1 : (first_frame + frame_count) * kSegmentFrameUs; }
    // Where its decoder seeks to (output time, a keyframe at or before it
    // is where decoding starts); 0 for a segment that starts at the input's
    // start.
    int64_t seek_us() const { return start_us() > kSegmentPrerollUs ? start_us() - kSegmentPrerollUs : 0; }

    bool operator==(const VideoSegment &) const = default;
};

// The segments of an output that lasts about durationUs (the probe's
// length), for `cores` cores. The segments follow each other without a gap
// from frame 0; the last one is open-ended, so a length the container
// declares wrongly costs nothing but balance. One segment (from 0,
// open-ended) means a serial run: an unknown length, one core, or an input
// shorter than two segments.
//
// The length is about two segments per core (uneven segments still keep
// every core busy), within kSegmentMinFrames..kSegmentMaxFrames; the last
// segment takes the rest, between one and two lengths. segmentFrames > 0
// sets the length instead, whatever the core count (tests split short
// inputs this way).
std::vector<VideoSegment> PlanVideoSegments(int64_t durationUs, unsigned cores, int64_t segmentFrames = 0);
