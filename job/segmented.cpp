// Which inputs may be encoded in segments, and the join of the segments.
#include "job/segmented.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "common/errortext.h"

namespace {

// The containers whose index a seek can trust (a key frame at or before the
// time asked for, found without reading what comes before).
bool IndexedContainer(const AVInputFormat *format)
{
    const std::string name = format ? format->name : "";
    return name == "mov,mp4,m4a,3gp,3g2,mj2" || name == "matroska,webm";
}

struct InputCloser {
    void operator()(AVFormatContext *context) const { avformat_close_input(&context); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;

struct OutputCloser {
    void operator()(AVFormatContext *context) const
    {
        if (!context) return;
        if (context->pb) avio_closep(&context->pb);
        avformat_free_context(context);
    }
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputCloser>;

struct PacketFree {
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// Opens a file the job wrote (a plain file, never another protocol); the
// edit list ignored when asked, so that timestamps are those stored.
int OpenForReading(const std::string &path, bool ignoreEditList, InputPtr &input)
{
    AVDictionary *options = nullptr;
    if (ignoreEditList) av_dict_set(&options, "ignore_editlist", "1", 0);
    AVFormatContext *context = nullptr;
    int ret = avformat_open_input(&context, ("file:" + path).c_str(), nullptr, &options);
    av_dict_free(&options);
    if (ret < 0) return ret;
    input.reset(context);
    return avformat_find_stream_info(context, nullptr);
}

std::string LibraryWords(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE];
    if (av_strerror(error, text, sizeof text) < 0) return SystemErrorText(AVUNERROR(error));
    return text;
}

// A failure to read or write the files of the join: the temporary folder's.
JobProblem JoinProblem(int error, const std::string &temporaryFolder)
{
    const std::string detail = LibraryWords(error);
    const std::string reason = "Joining the encoded segments failed: " + detail + ".";
    if (error == AVERROR(ENOSPC) || error == AVERROR(EDQUOT))
        return JobProblem{JobFailure::DiskFullTemporary, temporaryFolder, detail, reason};
    if (error == AVERROR(EFBIG)) return JobProblem{JobFailure::FileSizeLimit, {}, detail, reason};
    if (error == AVERROR(ENOMEM)) return JobProblem{JobFailure::OutOfMemory, {}, detail, reason};
    return JobProblem{JobFailure::EngineError, {}, detail, reason};
}

JoinOutcome Mismatch(const std::string &why)
{
    JoinOutcome outcome;
    outcome.mismatch = true;
    outcome.problem.reason = why;
    return outcome;
}

// Whether an MP4 sample of H.264 (NAL units, each after its length in
// lengthSize bytes) holds an IDR slice.
bool HoldsIdrSlice(const AVPacket *packet, int lengthSize)
{
    const uint8_t *data = packet->data;
    size_t left = size_t(packet->size);
    while (left >= size_t(lengthSize) + 1) {
        size_t length = 0;
        for (int i = 0; i < lengthSize; ++i) length = (length << 8) | data[i];
        data += lengthSize;
        left -= size_t(lengthSize);
        if (length == 0 || length > left) return false;
        if ((data[0] & 0x1f) == 5) return true;
        data += length;
        left -= length;
    }
    return false;
}

// One segment's video packets, read in decode order. A segment's file holds
// its video stream; anything else the muxer added beside it (a chapter
// track) is left out.
class SegmentReader {
public:
    int Open(const std::string &path)
    {
        const int ret = OpenForReading(path, true, input_);
        if (ret < 0) return ret;
        video_ = av_find_best_stream(input_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        return 0;
    }
    AVFormatContext *context() const { return input_.get(); }
    // Its video stream, or null when it has none (a segment past the end of
    // the input's video).
    AVStream *stream() const { return video_ >= 0 ? input_->streams[video_] : nullptr; }

    // The next video packet as stored; false at the end (error: 0) or on a
    // read error.
    bool Next(AVPacket *packet, int *error)
    {
        *error = 0;
        for (;;) {
            const int ret = av_read_frame(input_.get(), packet);
            if (ret == AVERROR_EOF) return false;
            if (ret < 0) {
                *error = ret;
                return false;
            }
            if (packet->stream_index == video_) return true;
            av_packet_unref(packet);
        }
    }

private:
    InputPtr input_;
    int video_ = -1;
};

void CopyChapters(const AVFormatContext *from, AVFormatContext *to)
{
    if (from->nb_chapters == 0) return;
    to->chapters = static_cast<AVChapter **>(av_calloc(from->nb_chapters, sizeof(AVChapter *)));
    if (!to->chapters) return;
    for (unsigned i = 0; i < from->nb_chapters; ++i) {
        const AVChapter *in = from->chapters[i];
        auto *out = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
        if (!out) break;
        out->id = in->id;
        out->time_base = in->time_base;
        out->start = in->start;
        out->end = in->end;
        av_dict_copy(&out->metadata, in->metadata, 0);
        to->chapters[to->nb_chapters++] = out;
    }
}

// A stream of the result like `in`, its codec parameters, metadata and
// disposition copied.
AVStream *AddStreamLike(AVFormatContext *out, const AVStream *in)
{
    AVStream *stream = avformat_new_stream(out, nullptr);
    if (!stream) return nullptr;
    if (avcodec_parameters_copy(stream->codecpar, in->codecpar) < 0) return nullptr;
    stream->codecpar->codec_tag = 0;
    stream->time_base = in->time_base;
    stream->disposition = in->disposition;
    stream->sample_aspect_ratio = in->sample_aspect_ratio;
    stream->avg_frame_rate = in->avg_frame_rate;
    stream->r_frame_rate = in->r_frame_rate;
    av_dict_copy(&stream->metadata, in->metadata, 0);
    return stream;
}

} // namespace

namespace {

// Whether a seek to `atUs` (output time) lands on the video near there: a
// key frame at most kSeekLandingLimitUs before it, none after it. An
// index that claims more than the file holds fails here.
constexpr int64_t kSeekLandingLimitUs = int64_t(20) * 1000000;

bool SeekLandsNear(AVFormatContext *ic, int64_t atUs, std::string *why)
{
    int video = -1;
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        if (ic->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video = int(i);
    }
    const int64_t target = (ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0) + atUs;
    if (avformat_seek_file(ic, -1, INT64_MIN, target, target, 0) < 0) {
        *why = "a seek in it fails";
        return false;
    }
    const PacketPtr packet(av_packet_alloc());
    if (!packet) return false;
    for (int read = 0; read < 200 && av_read_frame(ic, packet.get()) >= 0; ++read) {
        const AVPacket &p = *packet;
        const int64_t stamp = p.dts != AV_NOPTS_VALUE ? p.dts : p.pts;
        const bool ours = p.stream_index == video && stamp != AV_NOPTS_VALUE;
        const int64_t landed = ours ? av_rescale_q(stamp, ic->streams[video]->time_base, AV_TIME_BASE_Q) : 0;
        av_packet_unref(packet.get());
        if (!ours) continue;
        if (landed > target + 1000000 || landed < target - kSeekLandingLimitUs) {
            *why = "a seek to " + std::to_string(atUs / 1000000) + " s lands at " +
                   std::to_string((landed - target + atUs) / 1000000) + " s";
            return false;
        }
        return true;
    }
    *why = "a seek to " + std::to_string(atUs / 1000000) + " s finds no picture";
    return false;
}

} // namespace

SegmentableInput InspectForSegments(const std::string &input, int64_t lastStartUs)
{
    SegmentableInput verdict;
    InputPtr context;
    if (OpenForReading(input, false, context) < 0) {
        verdict.why = "the input cannot be opened for a look at its index";
        return verdict;
    }
    const AVFormatContext *ic = context.get();
    if (!IndexedContainer(ic->iformat)) {
        verdict.why = std::string("its container (") + ic->iformat->name + ") has no index to seek by";
        return verdict;
    }
    if (!ic->pb || !(ic->pb->seekable & AVIO_SEEKABLE_NORMAL)) {
        verdict.why = "the input cannot be sought in";
        return verdict;
    }
    if (ic->duration <= 0) {
        verdict.why = "its length is not declared";
        return verdict;
    }
    int video = 0;
    int audio = 0;
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        const AVStream *st = ic->streams[i];
        const AVMediaType type = st->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO) {
            ++video;
            verdict.width = st->codecpar->width;
            verdict.height = st->codecpar->height;
            if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) {
                verdict.why = "it holds a cover picture beside its video";
                return verdict;
            }
        } else if (type == AVMEDIA_TYPE_AUDIO) {
            ++audio;
        } else if (type != AVMEDIA_TYPE_ATTACHMENT) {
            verdict.why = "it holds streams other than one video and one audio stream";
            return verdict;
        }
    }
    if (video != 1 || audio > 1) {
        verdict.why = "it holds streams other than one video and one audio stream";
        return verdict;
    }
    if (verdict.width <= 0 || verdict.height <= 0) {
        verdict.why = "its picture size is not known";
        return verdict;
    }
    if (!SeekLandsNear(context.get(), lastStartUs, &verdict.why)) return verdict;
    verdict.segmentable = true;
    return verdict;
}

namespace {

// The video packets of the segments in decode order, each segment laid
// right after the end of the one before. A segment that holds fewer frames
// than planned is where the input's video ended: the later ones (stretches
// of sound alone) must hold none.
class LaidVideo {
public:
    explicit LaidVideo(const std::vector<EncodedSegment> &segments) : segments_(segments), readers_(segments.size()) {}

    // Opens the segments and checks that one stream header can describe
    // all that hold frames: a read error (< 0), or 0 with `mismatch` set
    // or not. (One that cannot is refused once it shows a frame.)
    int Open()
    {
        usable_.assign(segments_.size(), false);
        for (size_t i = 0; i < segments_.size(); ++i) {
            if (const int ret = readers_[i].Open(segments_[i].path); ret < 0) return ret;
            const AVStream *own = readers_[i].stream();
            const AVStream *first = readers_[0].stream();
            usable_[i] =
                own && first && own->codecpar->codec_id == AV_CODEC_ID_H264 && own->codecpar->extradata_size >= 7 &&
                own->codecpar->extradata_size == first->codecpar->extradata_size &&
                std::memcmp(own->codecpar->extradata, first->codecpar->extradata,
                            size_t(own->codecpar->extradata_size)) == 0 &&
                own->codecpar->width == first->codecpar->width && own->codecpar->height == first->codecpar->height;
        }
        if (!usable_[0]) {
            mismatch = "segment 0 does not hold one H.264 stream";
            return 0;
        }
        lengthSize_ = (readers_[0].stream()->codecpar->extradata[4] & 3) + 1;
        return 0;
    }

    const AVStream *stream() const { return readers_[0].stream(); }
    AVRational time_base() const { return readers_[0].stream()->time_base; }
    const AVFormatContext *first() const { return readers_[0].context(); }

    // The next laid packet (time_base()); false at the end of the last
    // segment, on a mismatch or on a read error (*error).
    bool Next(AVPacket *packet, int *error)
    {
        *error = 0;
        while (current_ < readers_.size() && mismatch.empty()) {
            SegmentReader &reader = readers_[current_];
            if (reader.Next(packet, error)) return Lay(reader, packet);
            if (*error) return false;
            const int64_t planned = segments_[current_].frames;
            if (planned >= 0 && inSegment_ != planned && short_.empty()) {
                short_ = Segment() + " holds " + std::to_string(inSegment_) + " frames instead of " +
                         std::to_string(planned);
            }
            frames += inSegment_;
            inSegment_ = 0;
            ++current_;
        }
        return false;
    }

    std::string mismatch; // why the segments make no one stream, empty while they do
    int64_t frames = 0;   // the frames of the segments read to their end

private:
    std::string Segment() const { return "segment " + std::to_string(current_); }

    bool Lay(const SegmentReader &reader, AVPacket *packet)
    {
        if (inSegment_ == 0) {
            // Frames after a segment that ended early: a gap in the picture.
            if (!short_.empty()) {
                mismatch = short_;
                return false;
            }
            if (!usable_[current_]) {
                mismatch = Segment() + " has other parameter sets (SPS/PPS) than segment 0, or no H.264 stream";
                return false;
            }
        }
        av_packet_rescale_ts(packet, reader.stream()->time_base, time_base());
        if (packet->pts == AV_NOPTS_VALUE || packet->dts == AV_NOPTS_VALUE) {
            mismatch = Segment() + " has a packet without timestamps";
            return false;
        }
        if (inSegment_ == 0) {
            // The first packet in decode order is the IDR frame that shows
            // first: the segment starts where the one before ended.
            if (!(packet->flags & AV_PKT_FLAG_KEY) || !HoldsIdrSlice(packet, lengthSize_)) {
                mismatch = Segment() + " does not start with an IDR frame";
                return false;
            }
            // Its decoding delay (pts - dts of that first frame) is the
            // encoder's reordering depth; one that reorders less (a segment
            // of a frame or two) has its decoding times moved to the
            // stream's delay, so that they run on without a jump.
            const int64_t delay = packet->pts - packet->dts;
            if (current_ == 0) delay_ = delay;
            if (delay > delay_ || delay < 0) {
                mismatch = Segment() + " reorders its frames deeper than segment 0";
                return false;
            }
            offset_ = end_ - packet->pts;
            dtsOffset_ = offset_ - (delay_ - delay);
        }
        packet->pts += offset_;
        packet->dts += dtsOffset_;
        if (packet->dts <= lastDts_ || packet->pts < packet->dts) {
            mismatch = Segment() + " overlaps the one before";
            return false;
        }
        lastDts_ = packet->dts;
        end_ = std::max(end_, packet->pts + (packet->duration > 0 ? packet->duration : 1));
        ++inSegment_;
        return true;
    }

    const std::vector<EncodedSegment> &segments_;
    std::vector<SegmentReader> readers_;
    std::vector<bool> usable_;    // the segment's stream is one the result's header describes
    std::string short_;           // the first segment that ended early, said so
    int lengthSize_ = 4;          // the bytes of a NAL unit's length in the samples
    size_t current_ = 0;          // the segment being read
    int64_t offset_ = 0;          // added to its presentation times
    int64_t dtsOffset_ = 0;       // added to its decoding times
    int64_t delay_ = 0;           // the stream's decoding delay (segment 0's)
    int64_t end_ = 0;             // where the packets laid so far end (pts + duration)
    int64_t lastDts_ = INT64_MIN; // the last dts laid
    int64_t inSegment_ = 0;       // packets of the current segment so far
};

// The result's file: the video stream, the audio stream when there is one,
// the metadata and chapters of `described`. A library error, or 0.
int OpenResult(AVFormatContext *out, const std::string &output, const AVFormatContext *described, const AVStream *video,
               const AVStream *audio)
{
    av_dict_copy(&out->metadata, described->metadata, 0);
    CopyChapters(described, out);
    if (!AddStreamLike(out, video) || (audio && !AddStreamLike(out, audio))) return AVERROR(ENOMEM);
    if (const int ret = avio_open(&out->pb, ("file:" + output).c_str(), AVIO_FLAG_WRITE); ret < 0) return ret;
    return avformat_write_header(out, nullptr);
}

} // namespace

JoinOutcome JoinVideoSegments(const std::vector<EncodedSegment> &segments, const std::string &audio,
                              const std::string &output, const std::string &temporaryFolder,
                              const std::atomic<bool> *cancel)
{
    const auto failed = [&temporaryFolder](int error) {
        JoinOutcome outcome;
        outcome.problem = JoinProblem(error, temporaryFolder);
        return outcome;
    };
    if (segments.empty()) return Mismatch("there are no segments to join");
    LaidVideo video(segments);
    if (const int ret = video.Open(); ret < 0) return failed(ret);
    if (!video.mismatch.empty()) return Mismatch(video.mismatch);
    InputPtr sound;
    int soundIndex = -1;
    if (!audio.empty()) {
        if (const int ret = OpenForReading(audio, false, sound); ret < 0) return failed(ret);
        soundIndex = av_find_best_stream(sound.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (soundIndex < 0) return Mismatch("the audio file holds no audio stream");
    }
    AVFormatContext *made = nullptr;
    if (const int ret = avformat_alloc_output_context2(&made, nullptr, "mp4", nullptr); ret < 0) return failed(ret);
    const OutputPtr out(made);
    const AVStream *soundStream = sound ? sound->streams[soundIndex] : nullptr;
    if (const int ret = OpenResult(out.get(), output, sound ? sound.get() : video.first(), video.stream(), soundStream);
        ret < 0)
        return failed(ret);

    const PacketPtr videoPacket(av_packet_alloc());
    const PacketPtr audioPacket(av_packet_alloc());
    if (!videoPacket || !audioPacket) return failed(AVERROR(ENOMEM));
    // The audio stream's packets; each lasts a whole frame, as the encoder
    // made it (the last one too: where the sound ends, the edit list says).
    const auto nextAudio = [&](int *error) {
        for (;;) {
            const int ret = av_read_frame(sound.get(), audioPacket.get());
            *error = ret == AVERROR_EOF ? 0 : ret;
            if (ret < 0) return false;
            if (audioPacket->stream_index != soundIndex) {
                av_packet_unref(audioPacket.get());
                continue;
            }
            const int frameSize = soundStream->codecpar->frame_size;
            const int64_t whole = av_rescale_q(
                frameSize, AVRational{1, std::max(1, soundStream->codecpar->sample_rate)}, soundStream->time_base);
            if (frameSize > 0 && audioPacket->duration > 0 && audioPacket->duration < whole)
                audioPacket->duration = whole;
            return true;
        }
    };
    int error = 0;
    bool haveVideo = video.Next(videoPacket.get(), &error);
    bool haveAudio = !error && sound && nextAudio(&error);
    while (!error && (haveVideo || haveAudio) && video.mismatch.empty()) {
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            JoinOutcome stopped;
            stopped.problem = JobProblem{JobFailure::Stopped, {}, {}, "Stopped."};
            return stopped;
        }
        // The packet that comes first in time goes first.
        const bool takeVideo =
            haveVideo && (!haveAudio || av_compare_ts(videoPacket->dts, video.time_base(), audioPacket->dts,
                                                      soundStream->time_base) <= 0);
        AVPacket *packet = takeVideo ? videoPacket.get() : audioPacket.get();
        AVStream *target = out->streams[takeVideo ? 0 : 1];
        av_packet_rescale_ts(packet, takeVideo ? video.time_base() : soundStream->time_base, target->time_base);
        packet->stream_index = target->index;
        packet->pos = -1;
        if (const int ret = av_interleaved_write_frame(out.get(), packet); ret < 0) return failed(ret);
        if (takeVideo) {
            haveVideo = video.Next(videoPacket.get(), &error);
        } else {
            haveAudio = nextAudio(&error);
        }
    }
    if (error) return failed(error);
    if (!video.mismatch.empty()) return Mismatch(video.mismatch);
    if (const int ret = av_write_trailer(out.get()); ret < 0) return failed(ret);
    if (const int ret = avio_closep(&out->pb); ret < 0) return failed(ret);
    JoinOutcome outcome;
    outcome.frames = video.frames;
    return outcome;
}
