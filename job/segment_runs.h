// The job's segmented video encode: the segment runs beside each other, the
// audio run beside them, and the join (job.cpp's engine step for a video
// result; the choice and the join itself are in job/segmented.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/engine.h"
#include "job/failure.h"
#include "job/job.h"

// How the segmented encode went.
struct SegmentedVideo {
    // false: the input stays one serial run (too short, not to be trusted
    // to seek in, or segments that would not join); nothing is left in the
    // temporary folder then, and the caller runs the serial encode.
    bool done = false;
    // The run that failed (code not 0), when one did: the job's failure.
    // A stop ends every run; then `run.stopped`.
    EngineRunResult run;
    // The join's failure (a full disk, a stop).
    JobProblem problem;
    int segments = 0;        // the segments encoded
    int64_t read_span_us = 0; // what the runs read of the input, as EngineRunResult::read_span_us
};

// Encodes the video result of `input` (absolute) into `temporary` (an MP4
// in the job's private folder) in segments, when the plan (the probe's
// length, params' SegmentFrames and Cores) and the input allow it; the
// audio (when the probe found some) in a run of its own beside them. Progress and log go to control (summed over the runs, one call
// at a time); the job's stop (stop, also raised by control.stop) stops them.
SegmentedVideo EncodeVideoInSegments(const std::string &input, const std::string &temporary, const MediaProbe &probe,
                                     const JobParams &params, const JobControl &control,
                                     const std::atomic<bool> *stop);
