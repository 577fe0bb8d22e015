// The plan of a segmented video result: short inputs, one core and unknown
// lengths stay serial; longer ones split into stretches of the 25 fps grid
// that follow each other without a gap or an overlap, the last one running
// to the input's end.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "job/segments.h"

namespace {

constexpr int64_t kSecond = 1000000;

struct PlanCase {
    const char *name;
    int64_t duration_us;
    unsigned cores;
    int64_t segment_frames; // 0: the plan's own choice
    size_t count;           // the segments expected
    int64_t length;         // the length of each but the last (0 when serial)
};

TEST(SegmentPlan, ChoosesCountAndLengthFromLengthAndCores)
{
    const PlanCase cases[] = {
        {"unknown length", 0, 15, 0, 1, 0},
        {"negative length", -5, 15, 0, 1, 0},
        {"one core", 600 * kSecond, 1, 0, 1, 0},
        {"shorter than two segments", 19 * kSecond, 15, 0, 1, 0},
        {"just two segments", 20 * kSecond, 15, 0, 2, 250},
        {"30 s on all cores", 30 * kSecond, 15, 0, 3, 250},
        {"10 min on 2 cores", 600 * kSecond, 2, 0, 10, 1500},
        {"10 min on 4 cores", 600 * kSecond, 4, 0, 10, 1500},
        {"10 min on 15 cores", 600 * kSecond, 15, 0, 30, 500},
        {"2 h on 15 cores", 7200 * kSecond, 15, 0, 120, 1500},
        {"set length splits on one core", 2 * kSecond, 1, 10, 5, 10},
        {"set length, a rest in the last", 2 * kSecond + 1, 4, 12, 4, 12},
        {"clip shorter than a set length", 2 * kSecond, 4, 60, 1, 0},
        {"clip of one set length", 2 * kSecond, 4, 50, 1, 0},
    };
    for (const PlanCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<VideoSegment> plan = PlanVideoSegments(c.duration_us, c.cores, c.segment_frames);
        ASSERT_EQ(plan.size(), c.count);
        for (size_t i = 0; i + 1 < plan.size(); ++i) EXPECT_EQ(plan[i].frame_count, c.length) << i;
    }
}

TEST(SegmentPlan, SegmentsTileTheGridFromZeroToTheEnd)
{
    for (const int64_t duration : {int64_t(0), 19 * kSecond, 30 * kSecond + 17, 600 * kSecond, 3601 * kSecond}) {
        for (const unsigned cores : {1u, 2u, 4u, 8u, 15u}) {
            SCOPED_TRACE(testing::Message() << duration << " us on " << cores << " cores");
            const std::vector<VideoSegment> plan = PlanVideoSegments(duration, cores);
            ASSERT_FALSE(plan.empty());
            EXPECT_EQ(plan.front().first_frame, 0);
            EXPECT_EQ(plan.front().seek_us(), 0);
            EXPECT_TRUE(plan.back().open_ended());
            EXPECT_EQ(plan.back().end_us(), -1);
            const int64_t frames = (duration + kSegmentFrameUs - 1) / kSegmentFrameUs;
            for (size_t i = 0; i < plan.size(); ++i) {
                EXPECT_EQ(plan[i].index, int(i));
                if (i + 1 == plan.size()) {
                    // The rest: at least one length, less than two.
                    if (i > 0) {
                        const int64_t rest = frames - plan[i].first_frame;
                        EXPECT_GE(rest, plan[0].frame_count);
                        EXPECT_LT(rest, 2 * plan[0].frame_count);
                    }
                    continue;
                }
                EXPECT_FALSE(plan[i].open_ended());
                EXPECT_EQ(plan[i].first_frame + plan[i].frame_count, plan[i + 1].first_frame);
                EXPECT_EQ(plan[i].end_us(), plan[i + 1].start_us());
                // Its decoder starts before it, never before the input.
                EXPECT_LE(plan[i + 1].seek_us(), plan[i + 1].start_us());
                EXPECT_GE(plan[i + 1].seek_us(), 0);
            }
        }
    }
}

} // namespace
