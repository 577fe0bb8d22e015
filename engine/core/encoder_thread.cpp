// Encoders beside the scheduling loop: a video encoder, or the audio
// encoder of a run that encodes no video, runs on a thread of its own, fed
// through a short queue, so that demuxing, decoding and filtering go on
// while the encoder works (a frame-threaded encoder otherwise holds the loop
// each time it waits for one of its threads; a sound-only run is otherwise
// one thread doing everything in turn). The loop keeps everything else:
// timestamps, frame-rate control, muxing, progress. Only the encoder
// context is the thread's.
//
// The loop takes what the encoder gave for a frame at a fixed point: when it
// queues the frame the queue's depth later, or at the end of the stream.
// Where packets reach the muxer then depends on the input alone, never on
// how fast the thread was.
#include "engine/stages.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace {

// How many frames are queued or being encoded after a hand-over at most
// (the loop collects a frame's packets that many frames later), and how
// few are left when a loop that had to wait for the encoder goes on.
struct QueueBounds {
    size_t depth, refill;
};
// Pictures: enough to ride over the encoder's waits, few enough that large
// pictures cost little memory; the loop goes on as soon as there is room.
constexpr QueueBounds kPictureQueue{3, 3};
// Sound frames are small and many (an AAC frame is 1024 samples, 43 a
// second): a deep queue that a waiting loop refills only once half of it is
// free, so that the two threads wake each other once every few dozen
// frames, not for every frame.
constexpr QueueBounds kSoundQueue{64, 32};

// How often a wait of the loop looks at the stop requests.
constexpr auto kStopPoll = std::chrono::milliseconds(10);

} // namespace

struct EncoderThread {
    struct Item {
        FramePtr frame;               // null: end of stream
        AVRational aspect;            // video: sample aspect ratio to set first (0/0: leave)
        std::optional<int32_t> debug; // the encoder's debug flags to set first (none: leave)
    };

    EncoderThread(const EngineRunState &owner, AVCodecContext *encoder, QueueBounds queue_bounds)
        : run(owner), enc(encoder), bounds(queue_bounds)
    {
    }

    // The thread's loop: one queued frame at a time through the encoder.
    void Run()
    {
        while (true) {
            Item item;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [&] { return stop || !queue.empty(); });
                if (stop) return;
                item = std::move(queue.front());
                queue.pop_front();
            }
            std::vector<PacketPtr> got;
            const int ret = error.load(std::memory_order_relaxed) ? 0 : EncodeItem(item, got);
            {
                std::lock_guard<std::mutex> lock(mutex);
                ready.push_back(std::move(got));
                if (ret < 0 && !error.load(std::memory_order_relaxed)) error.store(ret, std::memory_order_relaxed);
                in_flight--;
                // The loop waits for room, for the drain or after a failure.
                if (in_flight > bounds.refill && ret >= 0) continue;
            }
            done.notify_all();
        }
    }

    // Sends one item and takes every packet the encoder gives back.
    int EncodeItem(const Item &item, std::vector<PacketPtr> &got)
    {
        if (item.debug) enc->debug = *item.debug;
        if (item.frame && item.aspect.den) enc->sample_aspect_ratio = item.aspect;
        int ret = avcodec_send_frame(enc, item.frame.get());
        // A second end-of-stream request is not an error: the encoder is drained.
        if (!item.frame && ret == AVERROR_EOF) return 0;
        if (ret < 0) return ret;
        while (true) {
            // Draining a deep encoder takes a while; a stop request ends it.
            if (!item.frame && (stop_requested.load(std::memory_order_relaxed) || EngineStopRequested(run))) return 0;
            PacketPtr pkt(av_packet_alloc());
            if (!pkt) return AVERROR(ENOMEM);
            ret = avcodec_receive_packet(enc, pkt.get());
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
            if (ret < 0) return ret;
            got.push_back(std::move(pkt));
        }
    }

    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        stop_requested.store(true, std::memory_order_relaxed);
        wake.notify_all();
        if (thread.joinable()) thread.join();
    }

    const EngineRunState &run; // read for its stop requests only
    AVCodecContext *const enc;
    const QueueBounds bounds;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake; // the thread waits for frames or the stop
    std::condition_variable done; // the loop waits for room or for the drain
    std::deque<Item> queue;
    // What the encoder gave for each item encoded and not yet collected by
    // the loop, oldest first.
    std::deque<std::vector<PacketPtr>> ready;
    size_t in_flight = 0; // items queued or being encoded
    bool stop = false;
    std::atomic<bool> stop_requested{false};
    std::atomic<int> error{0}; // the encoder's first error
};

void EncoderThreadDeleter::operator()(EncoderThread *thread) const
{
    thread->Stop();
    delete thread;
}

namespace {

// Whether the run encodes any video.
bool EncodesVideo(const EngineRunState &run)
{
    return std::any_of(run.OutputStreams.begin(), run.OutputStreams.end(), [](const auto &ost) {
        return ost && ost->needs_encoding && ost->encoder && ost->encoder->type == AVMEDIA_TYPE_VIDEO;
    });
}

// Whether ost's encoder may run apart from the loop: a video encoder, or
// the audio encoder of a run without video (beside a video encoder the
// sound has a lane of its own, core/audio_lane.cpp) that keeps frames back
// (one that does not is quick next to the hand-over) and is not stopped at
// a frame count, which the loop counts as packets are written; nothing the
// loop reads from the encoder while it works (first-pass statistics, PSNR
// sums), and no limit that the loop decides on packets as they reach the
// muxer (-fs, -shortest), which packets arriving later would move.
bool CanRunApart(EngineRunState &run, OutputStream *ost)
{
    AVCodecContext *enc = ost->encoder_ctx.get();
    if (!enc || !avcodec_is_open(enc)) return false;
    if (enc->codec_type == AVMEDIA_TYPE_AUDIO) {
        if (EncodesVideo(run) || enc->frame_size <= 1 || ost->frame_limit != INT64_MAX) return false;
    } else if (enc->codec_type != AVMEDIA_TYPE_VIDEO) {
        return false;
    }
    if (ost->pass_log || (enc->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PSNR))) return false;
    const OutputFile &of = *run.OutputFiles[ost->file_number];
    return !of.shortest && of.size_limit == UINT64_MAX;
}

} // namespace

bool UseEncoderThread(EngineRunState &run, OutputStream *ost)
{
    if (!ost->encoder_thread_checked) {
        ost->encoder_thread_checked = 1;
        if (run.Pipelined && CanRunApart(run, ost)) {
            AVCodecContext *enc = ost->encoder_ctx.get();
            const bool sound = enc->codec_type == AVMEDIA_TYPE_AUDIO;
            ost->encoder_thread.reset(new EncoderThread(run, enc, sound ? kSoundQueue : kPictureQueue));
            EncoderThread *worker = ost->encoder_thread.get();
            RunLog *log = run.Handle ? &run.Handle->Internals().log : nullptr;
            worker->thread = std::thread([worker, log] {
                // What the encoder logs on this thread is the run's own.
                const LogThreadOfRun mark(log);
                worker->Run();
            });
        }
    }
    return ost->encoder_thread != nullptr;
}

void SetEncoderDebug(OutputStream *ost, int32_t debug)
{
    if (ost->encoder_thread) {
        ost->pending_debug = debug;
    } else {
        ost->encoder_ctx->debug = debug;
    }
}

namespace {

// With the thread's lock held: when more than `keep` items are still to be
// encoded, waits until no more than `resume` are (at most `keep`), unless
// the encoder failed or a stop request came; then moves the packets of the
// oldest items, all but the newest `keep`, into packets[0, *count).
int Collect(EngineRunState &run, EncoderThread &worker, std::unique_lock<std::mutex> &lock, size_t keep,
            size_t resume, std::vector<PacketPtr> &packets, size_t *count)
{
    *count = 0;
    if (worker.in_flight > keep) {
        while (worker.in_flight > resume && !worker.error.load(std::memory_order_relaxed) &&
               !EngineStopRequested(run)) {
            worker.done.wait_for(lock, kStopPoll);
        }
    }
    while (worker.ready.size() + worker.in_flight > keep && !worker.ready.empty()) {
        for (PacketPtr &pkt : worker.ready.front()) {
            if (*count == packets.size()) {
                packets.push_back(std::move(pkt));
            } else {
                av_packet_move_ref(packets[*count].get(), pkt.get());
            }
            ++*count;
        }
        worker.ready.pop_front();
    }
    return worker.error.load(std::memory_order_relaxed);
}

} // namespace

int EncodeOnThread(EngineRunState &run, OutputStream *ost, const AVFrame *frame, std::vector<PacketPtr> &packets,
                   size_t *count)
{
    EncoderThread &worker = *ost->encoder_thread;
    *count = 0;
    EncoderThread::Item item{nullptr, ost->frame_aspect, ost->pending_debug};
    ost->pending_debug.reset();
    if (frame) {
        item.frame.reset(av_frame_clone(frame));
        if (!item.frame) return AVERROR(ENOMEM);
    }
    std::unique_lock<std::mutex> lock(worker.mutex);
    if (!worker.error.load(std::memory_order_relaxed)) {
        worker.queue.push_back(std::move(item));
        worker.in_flight++;
        worker.wake.notify_one();
    }
    // The frame queued the queue's depth ago is collected now; the end of
    // the stream waits for everything the encoder still holds.
    const QueueBounds &bounds = worker.bounds;
    return frame ? Collect(run, worker, lock, bounds.depth, bounds.refill, packets, count)
                 : Collect(run, worker, lock, 0, 0, packets, count);
}
