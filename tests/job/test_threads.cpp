// Thread counts of a video encode: at least one of each, never more as the
// cores shrink, bounded however many cores there are; and the processors
// counted are the ones the caller may run on.
#include <gtest/gtest.h>

#include <thread>

#include <sched.h>

#include "job/threads.h"

namespace {

struct Size {
    int width;
    int height;
};

constexpr Size kSizes[] = {{480, 270}, {720, 404}, {1280, 720}, {1920, 1080}, {3840, 2160}, {0, 0}, {2, 2}};

TEST(EncodeThreads, AtLeastOneGrowingWithCoresAndBounded)
{
    for (const Size size : kSizes) {
        EncodeThreads before = ChooseEncodeThreads(size.width, size.height, 0);
        EXPECT_EQ(before.encoder, ChooseEncodeThreads(size.width, size.height, 1).encoder);
        for (unsigned cores = 1; cores <= 256; ++cores) {
            SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << " on " << cores << " cores");
            const EncodeThreads now = ChooseEncodeThreads(size.width, size.height, cores);
            for (const int count : {now.encoder, now.decoder, now.filter}) {
                EXPECT_GE(count, 1);
                EXPECT_LE(count, 32);
            }
            EXPECT_GE(now.encoder, before.encoder);
            EXPECT_GE(now.decoder, before.decoder);
            EXPECT_GE(now.filter, before.filter);
            before = now;
        }
    }
}

TEST(EncodeThreads, LargerPicturesGetNoFewerEncoderThreads)
{
    for (const unsigned cores : {1u, 2u, 4u, 8u, 15u, 64u}) {
        SCOPED_TRACE(testing::Message() << cores << " cores");
        int before = 0;
        for (const Size size : {Size{480, 270}, Size{720, 404}, Size{1280, 720}, Size{1920, 1080}, Size{3840, 2160}}) {
            const int now = ChooseEncodeThreads(size.width, size.height, cores).encoder;
            EXPECT_GE(now, before) << size.width << "x" << size.height;
            before = now;
        }
    }
}

// The encoder's count is in the result's bytes: a change here changes what
// every user gets for the same input, so these are pinned. A 480-wide
// result is the same from 2 cores on, a 720-line one from 4.
TEST(EncodeThreads, EncoderCountsOfTheJobsSizes)
{
    struct Row {
        int width, height;
        unsigned cores;
        int encoder;
    };
    const Row rows[] = {
        {480, 270, 1, 1},    {480, 270, 2, 4},     {480, 270, 15, 4},    {480, 360, 15, 6},
        {1280, 720, 2, 4},   {1280, 720, 3, 6},    {1280, 720, 4, 8},    {1280, 720, 15, 8},
        {1920, 1080, 15, 8}, {1080, 1920, 15, 10}, {3840, 2160, 64, 10},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(ChooseEncodeThreads(row.width, row.height, row.cores).encoder, row.encoder)
            << row.width << "x" << row.height << " on " << row.cores << " cores";
    }
}

TEST(UsableCores, CountsTheAffinityMask)
{
    EXPECT_GE(UsableCores(), 1u);
    // A thread pinned to one processor counts one, whatever the machine has.
    unsigned pinned = 0;
    std::thread([&pinned] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(sched_getcpu(), &set);
        if (sched_setaffinity(0, sizeof set, &set) == 0) pinned = UsableCores();
    }).join();
    EXPECT_EQ(pinned, 1u);
}

} // namespace
