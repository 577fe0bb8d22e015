// The records of one engine run (files, streams, filter graphs) and the
// engine-wide lists that own them.
#pragma once

#include <array>
#include <deque>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "engine/libav.h"

#include <sys/stat.h>

// ===========================================================================
// setup/records.cpp: the records of one run and the engine-wide lists
// ===========================================================================
//
// Every record starts with the defaults below (fields without one start at
// zero or null). Handles that a record owns are the aliases of libav.h and
// are released with the record; raw pointers and indices only refer to
// objects owned elsewhere. Times are int64_t microseconds (AV_TIME_BASE_Q)
// unless a field names another time base. "No value" is AV_NOPTS_VALUE,
// "no limit" INT64_MAX (UINT64_MAX for byte sizes). Owned texts are
// std::optional<std::string>: nullopt is "not given". Lists inside records
// are vectors: their size() is the count.
//
// All records are created, read and released on the engine thread only;
// the one exception is the encoder context of a stream whose encoder runs
// on a thread of its own (core/encoder_thread.cpp), which that thread uses
// between the stream's first frame and the thread's stop, and the audio
// chain of a stream decoded on a lane of its own (core/audio_lane.cpp): its
// input stream's decoding state, its simple graph and its output stream's
// encoding state belong to the lane's thread between the tasks the loop
// hands it and the moment the loop collects them.

struct EngineRunState;
struct InputStream;
struct OutputStream;
struct FilterGraph;
struct FilterInput;
struct FilterOutput;

// An encoder's own thread (core/encoder_thread.cpp); the deleter stops and
// joins it.
struct EncoderThread;
struct EncoderThreadDeleter {
    void operator()(EncoderThread *thread) const;
};
using EncoderThreadPtr = std::unique_ptr<EncoderThread, EncoderThreadDeleter>;

// An audio chain's own thread (core/audio_lane.cpp); the deleter stops and
// joins it.
struct AudioLane;
struct AudioLaneDeleter {
    void operator()(AudioLane *lane) const;
};
using AudioLanePtr = std::unique_ptr<AudioLane, AudioLaneDeleter>;

// What the loop last learnt of a stream decoded on a lane: the decoding
// state as the lane's last collected task left it.
struct LaneView {
    int64_t current_dts = AV_NOPTS_VALUE;
    uint64_t frames_decoded = 0;
    uint64_t samples_decoded = 0;
    int32_t last_sample_rate = 0;
};

// One opened input file.
struct InputFile {
    InputFormatPtr demuxer;              // opened demuxer context
    int32_t reached_eof = 0;             // reading returned end of file
    int32_t would_block = 0;             // last read said "try again later"
    int32_t first_stream = 0;            // input stream number of the file's first stream
    int64_t input_offset = 0;            // -itsoffset
    int64_t timestamp_offset = 0;        // added to every timestamp read from the file
    int64_t last_read_dts = 0;           // dts of the last packet read
    int64_t read_end = AV_NOPTS_VALUE;   // where the audio and video read so far ends (microseconds, gaps closed)
    int32_t timed_streams = -1;          // audio and video streams read from the file (-1: not counted yet)
    int64_t seek_start = AV_NOPTS_VALUE; // -ss (after -sseof), or no value
    int64_t read_duration = INT64_MAX;   // -t for this input, or no limit
    int32_t stream_count = 0;            // demuxer streams at open; later ones are ignored
    int32_t reported_streams = 0;        // late-appearing streams already reported
    int32_t native_rate = 0;             // -re
    int32_t accurate_seek = 1;           // -accurate_seek
};

// A subtitle held back by -fix_sub_duration. Owns the subtitle's rects.
struct HeldSubtitle {
    int32_t has_output = 0;
    int32_t result = 0;
    AVSubtitle subtitle{};

    HeldSubtitle() = default;
    HeldSubtitle(const HeldSubtitle &) = delete;
    HeldSubtitle &operator=(const HeldSubtitle &) = delete;
    ~HeldSubtitle() { avsubtitle_free(&subtitle); }
};

// One stream of an input file; InputStreams[first_stream + s] is stream s of
// its file.
struct InputStream {
    int32_t file_number = 0;                     // index of the owning file in InputFiles
    AVStream *stream = nullptr;                  // the demuxer's stream (owned by the demuxer)
    int32_t discarded = 1;                       // 1 while no output uses the stream (packets dropped)
    int32_t requested_discard = AVDISCARD_NONE;  // -discard; applied once the stream is used
    int32_t decode_for = 0;                      // bit set of DecodeFor values
    CodecContextPtr decoder_ctx;                 // decoder context with the stream's parameters
    const AVCodec *decoder = nullptr;            // chosen decoder, null when none exists
    FramePtr frame;                              // decoder output, allocated on first use
    FramePtr filter_copy;                        // one decoded frame handed to several filter inputs
    int64_t wallclock_start = 0;                 // av_gettime_relative() when reading started (-re)
    int64_t predicted_dts = 0;                   // dts expected for the next packet
    int64_t current_dts = 0;                     // dts of the packet being processed
    int64_t predicted_pts = 0;                   // pts expected for the next frame
    int64_t current_pts = 0;                     // pts of the current frame
    int32_t wrap_corrected = 0;                  // timestamp wrap correction applied once
    uint64_t audio_packets_dropped = 0;          // audio packets dropped as already played (their times went back)
    AudioLane *audio_lane = nullptr;             // the lane that decodes it now (owned by its output stream)
    int32_t audio_lane_decided = 0;              // whether a lane was started, refused or ended for good
    int32_t lane_decode_error = 0;               // the lane's first failed decoder call (its thread's)
    LaneView lane_view;                          // the loop's copy of the lane's decoding state
    int64_t audio_next_dts = AV_NOPTS_VALUE;     // audio: where the last packet ended (microseconds)
    int64_t gap_shift = 0;                       // taken off every time read: the gaps closed so far (microseconds)
    int64_t read_start = AV_NOPTS_VALUE;         // the first time read (microseconds, gaps closed)
    int64_t read_end = AV_NOPTS_VALUE;           // where what was read ends (microseconds, gaps closed)
    int64_t read_last = AV_NOPTS_VALUE;          // the last time read (microseconds, gaps closed)
    int64_t audio_rescale_last = AV_NOPTS_VALUE; // av_rescale_delta state, filter time base
    double timestamp_scale = 1.0;                // -itsscale
    int32_t seen_first_ts = 0;
    int32_t multi_frame_warned = 0;
    DictionaryPtr decoder_options;        // consumed when the decoder is opened
    AVRational forced_rate{0, 0};         // -r for this input, 0/0 when none
    int32_t top_first = -1;               // -top: 1 top first, 0 bottom first, -1 automatic
    int32_t guess_layout_max = INT32_MAX; // guess a missing layout up to this many channels
    int32_t autorotate = 1;
    // Video and audio parameters the filter graphs were last configured with.
    int32_t last_height = 0;
    int32_t last_width = 0;
    int32_t last_pix_fmt = 0;    // AVPixelFormat
    int32_t last_sample_fmt = 0; // AVSampleFormat
    int32_t last_sample_rate = 0;
    int32_t last_channels = 0;
    // Layouts are AVChannelLayout values (orders other than a native mask
    // exist), so the last layout is kept whole, not as a 64-bit mask;
    // compare it with av_channel_layout_compare.
    ChannelLayout last_channel_layout;
    int32_t fix_sub_duration = 0;
    HeldSubtitle held_subtitle;
    int64_t sub2video_last_pts = 0; // stream time base: last canvas pushed
    int64_t sub2video_end_pts = 0;  // stream time base: end of the current subtitle
    FramePtr sub2video_frame;       // canvas for subtitle-to-video
    int32_t sub2video_w = 0;
    int32_t sub2video_h = 0;
    std::vector<FilterInput *> filter_inputs;  // graph inputs fed by this stream (owned by their graphs)
    int32_t reinit_filter = -1;                // non-zero: rebuild the graphs on a video format change
    int32_t hwaccel_choice = 0;                // -hwaccel: 0 none, 1 automatic
    std::optional<std::string> hwaccel_device; // -hwaccel_device
    uint64_t bytes_read = 0;
    uint64_t packets_read = 0;
    uint64_t frames_decoded = 0;
    uint64_t samples_decoded = 0;
};

// InputStream::decode_for bits.
enum DecodeFor : int32_t {
    DECODE_FOR_ENCODER = 1, // feeds an encoded output stream directly
    DECODE_FOR_FILTER = 2,  // feeds a filter graph input
};

// One output file being written; its streams are OutputStreams[first_stream ..
// first_stream + muxer->nb_streams).
struct OutputFile {
    OutputFormatPtr muxer;                 // muxer context; frees its own AVIOContext
    DictionaryPtr muxer_options;           // format options for the I/O open and the header
    int32_t first_stream = 0;              // OutputStreams.size() when the file was created
    int64_t duration_limit = INT64_MAX;    // -t, or -to minus -ss, or no limit
    int64_t output_start = AV_NOPTS_VALUE; // -ss for this output, or no value
    uint64_t size_limit = UINT64_MAX;      // -fs in bytes, or no limit
    int32_t shortest = 0;                  // -shortest
    size_t held_bytes = 0;                 // -shortest: bytes of the packets its streams hold (core/mux.cpp)
    int32_t releasing = 0;                 // the held packets are being written
};

// A regular file an output of the run writes (setup/output_files.cpp): what
// was at its name before, and what the run opened there.
struct CreatedOutput {
    std::string path;           // the local path, without a "file:" prefix
    int32_t file_index = -1;    // the OutputFile writing it
    bool existed = false;       // something was at the name before the run wrote it
    struct stat before {};      // ... and its state then
    bool opened = false;        // the run opened the file itself (else its muxer writes it)
    struct stat after {};       // the file the run opened
    bool finished = false;      // its trailer was written
};

// OutputStream::done_flags bits.
enum OutputDone : int32_t {
    DONE_ENCODING = 1, // no more frames go to the encoder
    DONE_MUXING = 2,   // no more packets go to the muxer
};

// One stream of an output file.
struct OutputStream {
    int32_t file_number = 0;                 // index of the owning file in OutputFiles
    int32_t stream_index = 0;                // index of the stream inside its file
    int32_t source_stream = -1;              // input stream number feeding it; -1: graph output or attachment
    AVStream *stream = nullptr;              // the muxer's stream (owned by the muxer)
    int32_t needs_encoding = 0;              // 1 unless stream_copy
    int32_t frame_count = 0;                 // frames (or packets) sent on towards the muxer
    InputStream *sync_input = nullptr;       // stream whose timing drives sync decisions
    int64_t next_out_pts = 0;                // encoder time base: pts of the next output frame
    bool picture_seen = false;             // a picture reached the frame-rate step
    int64_t last_muxed_dts = AV_NOPTS_VALUE; // muxer stream time base: last dts muxed
    // The -bsf chain in order; each filter's output feeds the next.
    std::vector<BsfPtr> bsf_chain;
    // One packet per filter of the chain, for what leaves that filter.
    std::vector<PacketPtr> bsf_packets;
    CodecContextPtr encoder_ctx;
    // The thread the encoder runs on when it runs beside the loop; declared
    // after encoder_ctx so that it stops before the context goes.
    EncoderThreadPtr encoder_thread;
    int32_t encoder_thread_checked = 0;   // whether the encoder's thread was decided
    // The lane that decodes, filters and encodes this stream's audio while
    // the loop goes on (core/audio_lane.cpp); stopped before any of it goes.
    AudioLanePtr audio_lane;
    AVRational frame_aspect{0, 0};        // video: the graph's last sample aspect ratio, for the next frame (0/0: none)
    std::optional<int32_t> pending_debug; // debug flags for an encoder on its own thread, sent with its next frame
    const AVCodec *encoder = nullptr;     // null for stream copy
    int64_t frame_limit = INT64_MAX;      // -frames, or no limit
    FramePtr sink_frame;                  // frame pulled from the graph's sink
    FramePtr previous_frame;              // previous video frame, kept for duplication
    int32_t previous_dropped = 0;
    std::array<int32_t, 3> dup_history{}; // recent counts of frames to emit
    // Video: where the last picture's own time ends and where it was shown
    // (encoder time-base units, the input's jumps taken off); NAN before
    // the first picture.
    double last_picture_end = NAN;
    double last_picture_at = NAN;
    AVRational output_rate{0, 0};         // -r for this output, 0/0 when none
    int32_t force_fps = 0;
    int32_t top_first = -1;               // -top for this output
    int32_t rotation_overridden = 0;      // a "rotate" metadata entry was set by -metadata
    AVRational forced_aspect{0, 0};       // -aspect, 0/0 when none
    std::vector<int64_t> key_frame_times; // encoder time base, ascending
    int32_t next_key_frame = 0;           // index into key_frame_times
    std::optional<std::string> force_key_frames;
    ExprPtr key_frame_expr; // parsed "expr:" form
    std::array<double, 5> key_frame_expr_values{};
    std::vector<int32_t> channel_map;       // input channel per output channel, -1 silent
    std::optional<std::string> passlogfile; // two-pass log prefix
    FilePtr pass_log;                       // open first-pass statistics file
    FilterOutput *filter_output = nullptr;  // graph output feeding it (owned by its graph)
    std::optional<std::string> filter_desc; // simple graph text ("null"/"anull" when none given)
    // Owned copies: the file's options they come from are released once the
    // output is open, and later stages still ask whether a filter was given.
    std::optional<std::string> filter_text;        // -filter value
    std::optional<std::string> filter_script_path; // -filter_script path
    DictionaryPtr encoder_options;
    DictionaryPtr scaler_options;
    DictionaryPtr resampler_options;
    DictionaryPtr resample_options;
    DictionaryPtr bsf_arguments; // argument text per bitstream filter name
    std::optional<std::string> apad;
    int32_t done_flags = 0; // bit set of OutputDone values
    int32_t blocked = 0;    // inputs unavailable in this scheduling round
    int32_t stream_copy = 0;
    const char *attachment_path = nullptr; // attachment file name (owned by the file's options)
    int32_t copyinkf = 0;
    int32_t copypriorss = -1;
    // -max_muxing_queue_size: the most packets that may wait for the output
    // to be written. Every output's header is written before its first
    // packet (TranscodeInit), so none ever waits for it here (the wait of
    // -shortest, in held below, has a bound of its own).
    int32_t max_muxing_queue_size = 128;
    std::optional<std::string> disposition;
    int32_t exact_pix_fmt = 0; // -pix_fmt began with "+"
    ParserPtr copy_parser;     // parser used while stream copying
    uint64_t bytes_written = 0;
    uint64_t packets_muxed = 0;
    uint64_t frames_encoded = 0;
    uint64_t samples_encoded = 0;
    int32_t last_quality = 0;
    int32_t last_pict_type = 0;
    std::array<int64_t, 4> error_sums{};
    // Encoder time base: how far a frame's time may lie from next_out_pts
    // before it counts as a jump of the input's timestamps (0 until the
    // first frame), and what is taken off every frame's time since the
    // stream's times jumped (see OutputTimestampJump).
    int64_t jump_limit = 0;
    int64_t jump_shift = 0;
    // -shortest (core/mux.cpp): audio and video packets wait here, in the
    // muxer stream's time base with their start in microseconds, until every
    // other audio or video stream of the file has reached their time or
    // ended, so that none outlasts the shortest; shortest_head is the start
    // and shortest_end the end of the last packet that came (microseconds).
    struct HeldPacket {
        PacketPtr packet;
        int64_t time = 0;
    };
    std::deque<HeldPacket> held;
    int64_t shortest_head = INT64_MIN;
    int64_t shortest_end = INT64_MIN;
};

// One input pad of a graph, fed by an input stream.
struct FilterInput {
    AVFilterContext *source = nullptr; // buffer source (owned by owner->graph)
    InputStream *fed_by = nullptr;
    FilterGraph *owner = nullptr;
    std::string name; // filter name, plus ":pad" when it has several inputs
};

// One output pad of a graph, feeding an output stream.
struct FilterOutput {
    AVFilterContext *sink = nullptr; // buffer sink (owned by owner->graph)
    OutputStream *feeds = nullptr;   // null until an output stream is attached
    FilterGraph *owner = nullptr;
    std::string name;
    FilterInOutPtr pending_pad;                // complex graph: the unconnected pad (next == nullptr)
    int32_t media_type = AVMEDIA_TYPE_UNKNOWN; // AVMediaType of the pad
};

// One filter graph: simple (one input stream to one output stream) or complex.
struct FilterGraph {
    int32_t graph_index = 0;                // position in FilterGraphs at creation
    std::optional<std::string> description; // complex graph text; nullopt: simple graph
    FilterGraphPtr graph;                   // null until configured; replaced on reconfiguration
    int32_t configured_once = 0;
    std::vector<std::unique_ptr<FilterInput>> inputs;
    std::vector<std::unique_ptr<FilterOutput>> outputs;
};

// The engine-wide lists of one run (InputFiles, InputStreams, OutputFiles,
// OutputStreams, FilterGraphs) are fields of the run record (engine/run.h).

// Ends the run (error "Array too big.\n", or "Could not alloc buffer.\n")
// when a list of elements of `element_size` bytes cannot grow to `new_count`.
void CheckListGrowth(size_t new_count, size_t element_size);
[[noreturn]] void ListGrowthFailed();

// Appends one value-initialised element to any engine list and returns it;
// ends the run like GrowArray when the list cannot grow.
template <class T>
T &GrowList(std::vector<T> &list)
{
    // NOLINTNEXTLINE(bugprone-sizeof-expression): T may be a pointer; the list holds T itself.
    CheckListGrowth(list.size() + 1, sizeof(T));
    bool grown = false;
    try {
        list.emplace_back();
        grown = true;
    } catch (const std::bad_alloc &) {
    }
    if (!grown) ListGrowthFailed();
    return list.back();
}

// Append a record with its defaults to its list and return it (owned by the
// list). A failed allocation ends the run with 1.
InputFile *NewInputFileRecord(EngineRunState &run);
// Sets file_number and stream; the stream starts discarded, and so does its
// demuxer stream (AVDISCARD_ALL) until an output or a graph takes it.
InputStream *NewInputStreamRecord(EngineRunState &run, int32_t file_number, AVStream *stream);
OutputFile *NewOutputFileRecord(EngineRunState &run); // first_stream = OutputStreams.size()
OutputStream *NewOutputStreamRecord(EngineRunState &run);
FilterGraph *NewFilterGraphRecord(EngineRunState &run);  // graph_index = its position
FilterInput *NewFilterInputRecord(FilterGraph &graph);   // appended to graph.inputs, owner set
FilterOutput *NewFilterOutputRecord(FilterGraph &graph); // appended to graph.outputs, owner set

// Frees every record of the run in the fixed order: filter graphs (each
// graph's library graph, inputs, outputs, description), output files (I/O
// closed when the muxer writes a file), output streams (bitstream filters in
// chain order first), input files, input streams; then empties the lists.
// Null slots and half-filled records are fine; safe to call twice.
// The engine clean-up runs it; the subtitle buffer and the -vstats file are
// the clean-up's own.
void ReleaseEngineRecords(EngineRunState &run);
