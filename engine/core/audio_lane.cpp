// The audio chain beside the scheduling loop: an audio stream that the run
// decodes through a simple graph into an encoder of an output file that
// also encodes video is decoded, resampled and encoded on a thread of its
// own (its lane), so that this work runs beside the video instead of in
// series with it. The loop keeps reading, the timestamp corrections it can
// make without the decoder's state, and all muxing.
//
// The loop hands the lane one packet at a time (a task) and collects the
// tasks in the order it handed them, each one only when a fixed number of
// later tasks is waiting or when it must know what decoding left (a
// discontinuous input, the end of the input): where the encoded packets
// reach the muxer depends on what was read alone, never on how fast the
// lane was. A bounded number of tasks is ever in flight.
#include "engine/stages.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <pthread.h>

namespace {

// Packets handed to a lane and not yet collected: enough to ride over the
// loop's longer steps (a video packet), few enough to keep the packets
// small next to the video's frames.
constexpr size_t kLaneDepth = 16;

} // namespace

struct AudioLane {
    struct Task {
        PacketPtr packet;              // corrected as far as the loop does
        bool check_prediction = false; // the checks against the decoder's prediction are the lane's
        std::vector<PacketPtr> out;    // what the encoder gave, in the stream's time base
        LaneView view;                 // the decoding state the task left
        int32_t decode_error = 0;      // the lane's first failed decoder call so far
        std::optional<int> exit_code;  // the run ended inside the task (ExitEngine)
    };

    AudioLane(EngineRunState &owner, InputStream *input, OutputStream *output) : run(owner), ist(input), ost(output) {}

    // The thread's loop: one task at a time, in the order handed over.
    void Run()
    {
        while (true) {
            std::unique_ptr<Task> task;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [&] { return stop || !pending.empty(); });
                if (stop) return;
                task = std::move(pending.front());
                pending.pop_front();
            }
            if (!failed) RunTask(*task);
            {
                std::lock_guard<std::mutex> lock(mutex);
                finished.push_back(std::move(task));
            }
            done.notify_all();
        }
    }

    void RunTask(Task &task)
    {
        current = &task;
        try {
            AVPacket *pkt = task.packet.get();
            if (task.check_prediction) DropImplausibleTimestamps(run, ist, pkt);
            ProcessInputPacket(run, ist, pkt);
            ReapOutput(run, ost, 0, true);
        } catch (const EngineExit &exit) {
            task.exit_code = exit.code;
            failed = true;
        }
        task.view = {ist->current_dts, ist->frames_decoded, ist->samples_decoded, ist->last_sample_rate};
        task.decode_error = ist->lane_decode_error;
        current = nullptr;
    }

    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        wake.notify_all();
        if (thread.joinable()) thread.join();
    }

    EngineRunState &run;
    InputStream *const ist;
    OutputStream *const ost;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake; // the thread waits for tasks or the stop
    std::condition_variable done; // the loop waits for a finished task
    std::deque<std::unique_ptr<Task>> pending;
    std::deque<std::unique_ptr<Task>> finished;
    bool stop = false;
    size_t in_flight = 0;           // the loop's: handed over and not collected
    bool failed = false;            // the thread's: a task ended the run, the rest are skipped
    Task *current = nullptr;        // the thread's: the task it runs
    std::vector<PacketPtr> encoded; // the thread's: what one encoder call gave back
};

void AudioLaneDeleter::operator()(AudioLane *lane) const
{
    lane->Stop();
    delete lane;
}

std::vector<PacketPtr> &LaneEncodedPackets(OutputStream *ost)
{
    return ost->audio_lane->encoded;
}

void KeepLanePacket(OutputStream *ost, AVPacket *pkt)
{
    PacketPtr kept(av_packet_alloc());
    if (!kept) OutOfMemory("a packet");
    av_packet_move_ref(kept.get(), pkt);
    ost->audio_lane->current->out.push_back(std::move(kept));
}

namespace {

// The output stream ist alone feeds through a simple graph, encoding
// audio, or null.
OutputStream *LaneOutput(EngineRunState &run, InputStream *ist)
{
    if (ist->filter_inputs.size() != 1) return nullptr;
    const FilterGraph *fg = ist->filter_inputs[0]->owner;
    if (!fg || fg->description || !fg->graph || fg->inputs.size() != 1 || fg->outputs.size() != 1) return nullptr;
    OutputStream *ost = fg->outputs[0]->feeds;
    if (!ost || !ost->needs_encoding || ost->filter_output != fg->outputs[0].get()) return nullptr;
    // Nothing else reads ist: a copy of it would be written from the lane.
    for (const std::unique_ptr<OutputStream> &other : run.OutputStreams) {
        if (other && other.get() != ost && other->source_stream >= 0 &&
            run.InputStreams[other->source_stream].get() == ist) {
            return nullptr;
        }
    }
    return ost;
}

// Whether ost's file lets its audio run apart: it encodes video too (an
// audio-only result has nothing to run beside), and no limit decides on
// packets as they reach the muxer (-fs, -shortest, -frames) or closes the
// stream while it encodes (-t), which packets arriving later would move.
bool FileAllowsLane(EngineRunState &run, const OutputStream *ost)
{
    const OutputFile &of = *run.OutputFiles[ost->file_number];
    if (of.shortest || of.size_limit != UINT64_MAX || of.duration_limit != INT64_MAX) return false;
    bool video = false;
    for (unsigned j = 0; j < of.muxer->nb_streams; j++) {
        const OutputStream *other = run.OutputStreams[static_cast<size_t>(of.first_stream) + j].get();
        if (!other || other->frame_limit != INT64_MAX) return false;
        const AVCodecContext *enc = other->encoder_ctx.get();
        if (other->needs_encoding && enc && enc->codec_type == AVMEDIA_TYPE_VIDEO) video = true;
    }
    return video;
}

// Whether the lane could never run ist: a serial run, a setting that
// reads the chain's state on the loop, or a chain of another shape.
bool NeverOnLane(EngineRunState &run, InputStream *ist, OutputStream *ost)
{
    const EngineSettings &settings = run.Settings;
    if (!run.Pipelined || settings.debug_ts || settings.do_benchmark_all) return true;
    if (!ist->decode_for || !ist->decoder_ctx || ist->decoder_ctx->codec_type != AVMEDIA_TYPE_AUDIO) return true;
    if (run.InputFiles[ist->file_number]->native_rate || !ost) return true;
    const AVCodecContext *enc = ost->encoder_ctx.get();
    if (!enc || enc->codec_type != AVMEDIA_TYPE_AUDIO || ost->encoder_thread) return true;
    return !FileAllowsLane(run, ost);
}

// Moves what the oldest task the lane finished gave to the muxer (the
// lock is let go meanwhile), and ends the run the way the task did.
void CollectOldest(EngineRunState &run, AudioLane &lane, std::unique_lock<std::mutex> &lock)
{
    lane.done.wait(lock, [&] { return !lane.finished.empty(); });
    std::unique_ptr<AudioLane::Task> task = std::move(lane.finished.front());
    lane.finished.pop_front();
    lane.in_flight--;
    lock.unlock();
    InputStream *ist = lane.ist;
    ist->lane_view = task->view;
    if (task->decode_error && !run.FirstDecodeError) {
        run.FirstDecodeError = task->decode_error;
        const InputFile *file = run.InputFiles[ist->file_number].get();
        run.FirstDecodeErrorFile = file && file->demuxer ? file->demuxer->url : "";
    }
    if (task->exit_code) ExitEngine(*task->exit_code);
    AVFormatContext *muxer = run.OutputFiles[lane.ost->file_number]->muxer.get();
    for (PacketPtr &pkt : task->out) WriteFrame(run, muxer, pkt.get(), lane.ost);
    lock.lock();
}

} // namespace

AudioLane *AudioLaneFor(EngineRunState &run, InputStream *ist)
{
    if (ist->audio_lane || ist->audio_lane_decided) return ist->audio_lane;
    OutputStream *ost = LaneOutput(run, ist);
    if (NeverOnLane(run, ist, ost)) {
        ist->audio_lane_decided = 1;
        return nullptr;
    }
    // The loop decodes until the chain is settled: the encoder open, the
    // graph made for the decoder's first frame.
    if (!avcodec_is_open(ost->encoder_ctx.get()) || !ist->frames_decoded) return nullptr;
    ist->audio_lane_decided = 1;
    ost->audio_lane.reset(new AudioLane(run, ist, ost));
    AudioLane *lane = ost->audio_lane.get();
    RunLog *log = run.Handle ? &run.Handle->Internals().log : nullptr;
    lane->thread = std::thread([lane, log] {
        // What the decoder, the graph and the encoder log on this thread is
        // the run's own.
        const LogThreadOfRun mark(log);
        pthread_setname_np(pthread_self(), "velmora-audio");
        lane->Run();
    });
    ist->audio_lane = lane;
    ist->lane_view = {ist->current_dts, ist->frames_decoded, ist->samples_decoded, ist->last_sample_rate};
    return lane;
}

void SubmitToAudioLane(EngineRunState &run, AudioLane *lane, const AVPacket *pkt, bool check_prediction)
{
    auto task = std::make_unique<AudioLane::Task>();
    task->packet.reset(av_packet_clone(pkt));
    if (!task->packet) OutOfMemory("a packet");
    task->check_prediction = check_prediction;
    std::unique_lock<std::mutex> lock(lane->mutex);
    while (lane->in_flight >= kLaneDepth) CollectOldest(run, *lane, lock);
    lane->pending.push_back(std::move(task));
    lane->in_flight++;
    lane->wake.notify_one();
}

void WaitForAudioLane(EngineRunState &run, AudioLane *lane)
{
    std::unique_lock<std::mutex> lock(lane->mutex);
    while (lane->in_flight) CollectOldest(run, *lane, lock);
}

void EndAudioLane(EngineRunState &run, InputStream *ist)
{
    AudioLane *lane = ist->audio_lane;
    ist->audio_lane_decided = 1;
    if (!lane) return;
    WaitForAudioLane(run, lane);
    OutputStream *ost = lane->ost;
    ist->audio_lane = nullptr;
    ost->audio_lane.reset();
}

void EndAudioLanes(EngineRunState &run)
{
    for (const std::unique_ptr<InputStream> &ist : run.InputStreams) {
        if (ist) EndAudioLane(run, ist.get());
    }
}
