// The plan of a segmented video result.
#include "job/segments.h"

#include <algorithm>

std::vector<VideoSegment> PlanVideoSegments(int64_t durationUs, unsigned cores, int64_t segmentFrames)
{
    // One open-ended segment: the serial encode.
    const auto serial = [] { return std::vector<VideoSegment>{VideoSegment{0, 0, -1}}; };
    if (durationUs <= 0) return serial();
    const int64_t frames = (durationUs + kSegmentFrameUs - 1) / kSegmentFrameUs;
    int64_t length = segmentFrames;
    if (length <= 0) {
        if (cores < 2) return serial();
        const int64_t share = (frames + 2 * int64_t(cores) - 1) / (2 * int64_t(cores));
        length = std::clamp(share, kSegmentMinFrames, kSegmentMaxFrames);
    }
    // The rest after the last whole length goes to the last segment.
    const int64_t count = frames / length;
    if (count < 2) return serial();
    std::vector<VideoSegment> segments;
    segments.reserve(size_t(count));
    for (int64_t i = 0; i < count; ++i) {
        const bool last = i + 1 == count;
        segments.push_back(VideoSegment{int(i), i * length, last ? -1 : length});
    }
    return segments;
}
