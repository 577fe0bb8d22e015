// The timeline of a result as a player meets it: every packet read and
// decoded, the pictures' times and levels, how the sound's frames follow
// each other, and where a sync marker's silence lies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace media {

struct Timeline {
    std::string error;         // why the file could not be read; empty when it was
    double duration = 0;       // the container's, seconds
    double video_end = 0;      // where the last picture ends, seconds
    double sound = 0;          // seconds of decoded sound
    double audio_end = 0;      // where the last AAC frame ends by its timestamps, seconds
    int64_t audio_frames = 0;  // AAC packets
    int64_t longest_frame = 0; // the longest AAC packet but the last, samples
    int64_t last_frame = 0;    // the last AAC packet, samples
    int64_t steps_off = 0;     // consecutive AAC packets not exactly one frame apart
    double silence = -1;       // the first quiet 10 ms from `after` on, seconds; -1: none
    std::vector<double> times; // video: each picture's time, seconds
    std::vector<int> luma;     // video: each picture's centre luma
    std::vector<bool> idr;     // video: whether each picture (in showing order) is an H.264 IDR picture

    // The time of the first picture from `after` on whose level is `level`
    // (within 3); -1 when none is.
    double PictureTime(int level, double after) const;
};

// Reads and decodes every packet of `path`; `after`: where the sync
// marker's silence is looked for from.
Timeline ReadTimeline(const std::string &path, double after);

} // namespace media
