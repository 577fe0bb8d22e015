// The segmented encode of a video result: which inputs may be split, and
// the join of the encoded segments and the audio into one MP4.
//
// The segments are engine runs of one process, one beside the other on
// threads of their own (EngineRunOptions::overlap_key): the engine keeps a
// run's state in its record and its EngineRun, routes each thread's log to
// its run, and lets only runs that touch nothing of the process's (log
// level, terminal, signal dispositions, CPU flags) overlap. Worker
// processes would need the engine program's path and a fork-free start
// from the dialog and from velmora-convert's workers, for no gain.
//
// Each segment run reads from a key frame at least a second before its
// first slot and lets the frame-rate step choose frames from there, then
// encodes only its own slots (EngineVideoWindow): so every slot gets the
// frame a serial run gives it. Audio is encoded once, by a run of its own
// beside the segments.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "job/failure.h"

// What the input's own look says about splitting its video.
struct SegmentableInput {
    bool segmentable = false; // its timeline can be trusted to seek in
    std::string why;          // when not: why it stays one serial run (for the log)
    int width = 0;            // its picture, when segmentable
    int height = 0;
};

// Whether `input` (an absolute path) may be encoded in segments: a
// seekable file in a container with an index (MP4/MOV, Matroska/WebM), one
// video stream (no cover picture beside it), at most one audio stream,
// nothing else (subtitles, data), a declared length, and an index that
// finds a picture near lastStartUs (the last segment's start, output time)
// rather than one that claims more than the file holds. Anything else
// stays serial: a serial run is always right.
SegmentableInput InspectForSegments(const std::string &input, int64_t lastStartUs);

// One encoded segment: an MP4 holding its H.264 stream.
struct EncodedSegment {
    std::string path;
    int64_t frames = -1; // the frames it must hold; -1: any number (the last)
};

// How a join ended.
struct JoinOutcome {
    // The segments cannot make one stream (their parameter sets differ, one
    // does not start with an IDR frame, holds other than its frames, or
    // their timestamps would overlap): the result must come from a serial
    // run instead. `problem.reason` says why.
    bool mismatch = false;
    // A failure of reading or writing (a full disk, a stop): the job's.
    JobProblem problem;
    int64_t frames = 0; // video frames joined
};

// Joins `segments`, in order, into one H.264 stream in the MP4 `output`,
// each segment's timestamps laid right after the end of the one before
// (the first's first picture at 0, decoding times at one delay throughout),
// with the audio stream of `audio` (an MP4 or M4A; empty: none) copied
// beside it, interleaved. Other streams of those files (a chapter track)
// are left out. A segment with fewer frames than planned is where the
// input's video ended: the segments after it must hold none. The container's
// metadata and chapters come from the audio file (else the first segment),
// as the engine copied them from the input. Video is stream 0 and audio
// stream 1, as in a serial run. A raised `cancel` stops it (problem
// Stopped). `temporaryFolder` is what a full disk names.
JoinOutcome JoinVideoSegments(const std::vector<EncodedSegment> &segments, const std::string &audio,
                              const std::string &output, const std::string &temporaryFolder,
                              const std::atomic<bool> *cancel = nullptr);
