// The pictures handed to the encoders: every byte past each line's picture
// is written (the line's last pixel repeated), the picture itself is left
// as it was, and a picture someone else holds too is copied, not written.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/stages.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace {

// A picture's bytes at (x, y) of plane p, different from its neighbours'.
uint8_t Pattern(int p, int x, int y)
{
    return static_cast<uint8_t>(x * 7 + y * 13 + p * 31 + 1);
}

struct Plane {
    int used;  // bytes of picture in a line
    int rows;  // lines
    int pixel; // bytes of one pixel, 0 for bit-packed lines
};

std::vector<Plane> PlanesOf(const AVFrame *frame)
{
    const auto format = static_cast<AVPixelFormat>(frame->format);
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(format);
    std::vector<Plane> planes;
    for (int p = 0; p < av_pix_fmt_count_planes(format); p++) {
        const bool chroma = (p == 1 || p == 2) && !(desc->flags & AV_PIX_FMT_FLAG_RGB);
        const int width = chroma ? AV_CEIL_RSHIFT(frame->width, desc->log2_chroma_w) : frame->width;
        const int rows = chroma ? AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h) : frame->height;
        const int used = av_image_get_linesize(format, frame->width, p);
        const bool bits = desc->flags & AV_PIX_FMT_FLAG_BITSTREAM;
        planes.push_back({used, rows, bits ? 0 : used / width});
    }
    return planes;
}

// A frame of format and size whose pictures hold Pattern() and whose line
// padding holds 0xEE, as memory nobody wrote may.
FramePtr PatternFrame(AVPixelFormat format, int width, int height, int align)
{
    FramePtr frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), align) < 0) return nullptr;
    const std::vector<Plane> planes = PlanesOf(frame.get());
    for (size_t p = 0; p < planes.size(); p++) {
        for (int y = 0; y < planes[p].rows; y++) {
            uint8_t *line = frame->data[p] + static_cast<ptrdiff_t>(y) * frame->linesize[p];
            std::memset(line, 0xEE, static_cast<size_t>(frame->linesize[p]));
            for (int x = 0; x < planes[p].used; x++) line[x] = Pattern(static_cast<int>(p), x, y);
        }
    }
    return frame;
}

} // namespace

TEST(EncoderInput, EveryLineIsWrittenToItsEnd)
{
    struct Row {
        const char *name;
        AVPixelFormat format;
        int width, height, align;
        bool shared; // another reference to the picture is held
    };
    const Row rows[] = {
        {"4:2:0 at 480 wide in 512-byte lines", AV_PIX_FMT_YUV420P, 480, 360, 64, false},
        {"4:2:0 of odd size", AV_PIX_FMT_YUV420P, 301, 161, 32, false},
        {"two-byte samples", AV_PIX_FMT_YUV420P10LE, 100, 50, 64, false},
        {"interleaved chroma", AV_PIX_FMT_NV12, 250, 100, 64, false},
        {"three-byte pixels", AV_PIX_FMT_RGB24, 101, 7, 64, false},
        {"bit-packed", AV_PIX_FMT_MONOBLACK, 100, 9, 64, false},
        {"shared with the decoder", AV_PIX_FMT_YUV420P, 480, 270, 64, true},
        {"lines without padding", AV_PIX_FMT_YUV420P, 512, 64, 64, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FramePtr frame = PatternFrame(row.format, row.width, row.height, row.align);
        ASSERT_TRUE(frame);
        const FramePtr other(row.shared ? av_frame_clone(frame.get()) : nullptr);
        const uint8_t *before = frame->data[0];
        const std::vector<Plane> planes = PlanesOf(frame.get());
        bool padded = false;
        for (size_t p = 0; p < planes.size(); p++) padded = padded || frame->linesize[p] > planes[p].used;

        ASSERT_EQ(DefineLinePadding(frame.get()), 0);

        // What another reference sees stays as it was: a padded picture was
        // copied (an unpadded one needed nothing).
        if (other) {
            EXPECT_EQ(frame->data[0] != other->data[0], padded);
            EXPECT_EQ(other->data[0][other->linesize[0] - 1], padded ? 0xEE : Pattern(0, row.width - 1, 0));
        } else {
            EXPECT_EQ(frame->data[0], before);
        }
        for (size_t p = 0; p < planes.size(); p++) {
            const Plane &plane = planes[p];
            for (int y = 0; y < plane.rows; y++) {
                const uint8_t *line = frame->data[p] + static_cast<ptrdiff_t>(y) * frame->linesize[p];
                for (int x = 0; x < plane.used; x++) ASSERT_EQ(line[x], Pattern(static_cast<int>(p), x, y));
                for (int x = plane.used; x < frame->linesize[p]; x++) {
                    const int expected = plane.pixel ? line[plane.used - plane.pixel + (x - plane.used) % plane.pixel] : 0;
                    ASSERT_EQ(line[x], expected) << "plane " << p << " line " << y << " byte " << x;
                }
            }
        }
    }
}
