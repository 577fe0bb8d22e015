// What the encoders are handed, so that what they make depends on the
// input and the settings alone, never on what memory held before.
//
// A picture's lines are usually longer than its width (480 pixels kept in
// lines of 512 bytes, so that every line starts aligned), and the bytes past
// the width are written by nobody. Encoders' vector routines read whole
// aligned blocks, the padding with them. Each line's padding repeats the
// line's last pixel: the bytes are defined, and a read past the edge sees
// the edge.
//
// libx264's routines for AVX-512 read memory of its own that it never wrote:
// at widths such as 352, 448 or 480 (not 512 or 640) the same frames give
// other bytes from run to run, and only with its macroblock tree and
// B-frames both on. It is given every feature it would detect but AVX-512.
#include "engine/stages.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
}

namespace {

// Repeats the last `pixel` bytes of each of the rows lines of plane (`used`
// bytes of picture, then `padding` bytes) up to the end of the line; with
// pixel 0, writes zeros there.
void RepeatLastPixel(uint8_t *plane, ptrdiff_t stride, size_t used, size_t padding, size_t pixel, int rows)
{
    for (int y = 0; y < rows; y++) {
        uint8_t *line = plane + y * stride;
        uint8_t *fill = line + used;
        if (pixel <= 1) {
            std::memset(fill, pixel ? line[used - 1] : 0, padding);
            continue;
        }
        const uint8_t *last = fill - pixel;
        for (size_t i = 0; i < padding; i++) fill[i] = last[i % pixel];
    }
}

} // namespace

void LeaveOutUndefinedReads(OutputStream *ost)
{
    if (!ost->encoder || std::strcmp(ost->encoder->name, "libx264") != 0) return;
    if (!(av_get_cpu_flags() & AV_CPU_FLAG_AVX512)) return;
    // Every processor with AVX-512 has AVX2 with FMA3 and BMI2, and fast SSE2.
    constexpr const char *kFeatures = "asm=AVX2,SSE2Fast";
    // A choice of the user's stands.
    for (const char *key : {"x264-params", "x264opts"}) {
        const AVDictionaryEntry *given = av_dict_get(ost->encoder_options.get(), key, nullptr, 0);
        if (given && std::strstr(given->value, "asm")) return;
    }
    const AVDictionaryEntry *params = av_dict_get(ost->encoder_options.get(), "x264-params", nullptr, 0);
    const std::string joined =
        params && *params->value ? std::string(params->value) + ":" + kFeatures : std::string(kFeatures);
    av_dict_set(InOut(ost->encoder_options), "x264-params", joined.c_str(), 0);
}

int DefineLinePadding(AVFrame *frame)
{
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    if (!desc || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) || frame->width <= 0 || frame->height <= 0) return 0;

    // Which planes have padding at all; most frames need nothing else.
    const int planes = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(frame->format));
    bool padded = false;
    for (int p = 0; p < planes && p < AV_NUM_DATA_POINTERS; p++) {
        const int used = av_image_get_linesize(static_cast<AVPixelFormat>(frame->format), frame->width, p);
        if (frame->data[p] && used > 0 && std::abs(frame->linesize[p]) > used) padded = true;
    }
    if (!padded) return 0;

    // A picture shared with the decoder (which may still predict from its
    // lines, padding and all) or with other outputs is copied first.
    if (!av_frame_is_writable(frame)) {
        const int ret = av_frame_make_writable(frame);
        if (ret < 0) return ret;
    }
    const bool bits = desc->flags & AV_PIX_FMT_FLAG_BITSTREAM;
    for (int p = 0; p < planes && p < AV_NUM_DATA_POINTERS; p++) {
        // The palette of a paletted picture is no line.
        if (p == 1 && (desc->flags & AV_PIX_FMT_FLAG_PAL)) continue;
        const int used = av_image_get_linesize(static_cast<AVPixelFormat>(frame->format), frame->width, p);
        const int stride = std::abs(frame->linesize[p]);
        if (!frame->data[p] || used <= 0 || stride <= used) continue;
        const bool chroma = (p == 1 || p == 2) && !(desc->flags & AV_PIX_FMT_FLAG_RGB);
        const int width = chroma ? AV_CEIL_RSHIFT(frame->width, desc->log2_chroma_w) : frame->width;
        const int rows = chroma ? AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h) : frame->height;
        // Pixels of whole bytes are repeated; bit-packed lines are padded
        // with zeros.
        const size_t pixel = !bits && width > 0 && used % width == 0 ? static_cast<size_t>(used / width) : 0;
        const size_t padding = static_cast<size_t>(stride - used);
        RepeatLastPixel(frame->data[p], frame->linesize[p], static_cast<size_t>(used), padding, pixel, rows);
    }
    return 0;
}
