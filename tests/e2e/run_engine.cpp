/*
 * Runs programs as child processes for the end-to-end tests, and reads or builds the media files
 * those tests compare. A run gathers the child's output in a temporary file while a polling loop
 * watches for its exit, the optional hold and the time limit; the two narrower runners just fill
 * in options and call the general one. The media half demuxes packets into plain structs, cuts a
 * video stream by copying packets, and encodes a small MJPEG clip. Library objects sit in
 * unique_ptr wrappers with their own deleters, so an early return releases them. Writers must
 * write the header before rescaling timestamps, because the muxer may replace the stream's time
 * base there.
 */
#include "e2e/run_engine.h"

#include "support/run_log.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

extern char **environ;

namespace e2e {

namespace {

// True while `signal` waits to be delivered to `pid` (from /proc).
bool SignalPending(pid_t pid, int signal)
{
    // SigPnd holds the signals pending for the thread, ShdPnd those for the whole process, where
    // kill() puts them. If the file cannot be opened the loop has no lines and the answer is
    // false, so a caller waiting on this stops.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
        // The value is a hexadecimal mask in which signal n is bit n - 1: SIGINT (2) pending alone
        // reads as 2, and 2 >> 1 leaves the lowest bit set. Both labels are 7 characters long, and
        // stoull skips the tab after them.
        if ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) return true;
    }
    return false;
}

} // namespace

// The code keeps its initial -1 when the temporary file, the pipe or the spawn fails, when a
// signal ends the child and when the time limit is hit; timed_out marks the last case.
RunResult RunProcess(const std::string &program, const std::vector<std::string> &args, const ProcessOptions &options)
{
    RunResult result;
    std::vector<std::string> storage{program};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // The pointers are taken once storage is complete, since growing the vector afterwards could
    // move the strings. The same holds for the environment below.
    for (std::string &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    // An inherited hold setting is dropped, so a child is held only when this call's options ask
    // for it.
    for (char **entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "VELMORA_TEST_HOLD=", 18) != 0) environment.emplace_back(*entry);
    if (options.hold) environment.push_back(options.hold->Variable({options.hold_at}));
    std::vector<char *> envp;
    for (std::string &e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    // mkstemp replaces the X's in place, so this must be a writable array; it then holds the name
    // used to read and remove the file.
    char log_template[] = "/tmp/velmora-e2e-log-XXXXXX";
    const int log_fd = mkstemp(log_template);
    if (log_fd < 0) return result;

    int key_pipe[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.keys.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    } else {
        if (pipe(key_pipe) != 0) return result;
        posix_spawn_file_actions_adddup2(&actions, key_pipe[0], STDIN_FILENO);
        // The child must not keep a copy of the write end, or its standard input could not reach
        // end of file when the parent closes its own.
        posix_spawn_file_actions_addclose(&actions, key_pipe[1]);
    }
    // Both outputs, when merged, are duplicates of one descriptor and share its file offset, so
    // they append after each other instead of overwriting.
    posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
    if (options.merge_stdout) {
        posix_spawn_file_actions_adddup2(&actions, log_fd, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // The folder change happens before the program is executed, so a relative program path is
    // resolved against cwd, not against the test's folder.
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    // The child starts with the stop signals as a terminal gives them,
    // whatever this test inherited (a background job of a script runs with
    // SIGINT ignored).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stops, signal);
    posix_spawnattr_setsigdefault(&attributes, &stops);
    // Without this flag the signal set above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (key_pipe[0] >= 0) close(key_pipe[0]);
    auto writeKeys = [&] {
        ssize_t ignored = write(key_pipe[1], options.keys.data(), options.keys.size());
        (void)ignored;
    };
    // The pipe buffers the keys until the child reads them. With a hold they wait for the loop
    // below.
    if (spawned == 0 && key_pipe[1] >= 0 && !options.hold) writeKeys();
    int status = 0;
    if (spawned == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.time_limit_s);
        for (;;) {
            // WNOHANG returns 0 while the child runs, which lets one loop also watch the hold and
            // the deadline.
            const pid_t done = waitpid(child, &status, WNOHANG);
            if (done == child) break;
            if (done < 0 && errno != EINTR) break;
            // The held flag makes this block run once, even if the folder still reports the hold
            // on later turns.
            if (options.hold && !result.held && !options.hold->HeldAt(options.hold_at).empty()) {
                result.held = true;
                if (key_pipe[1] >= 0) {
                    writeKeys();
                    // The run reads the console every 100 ms of its time,
                    // and the hold is part of it.
                    std::this_thread::sleep_for(std::chrono::milliseconds(150));
                }
                if (options.signal) {
                    kill(child, options.signal);
                    while (SignalPending(child, options.signal)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                // The release comes last: keys and signal have to arrive while the child is still
                // waiting, or the frame at which they take effect would vary.
                options.hold->ReleaseAll();
            }
            // The exit check comes first in each turn, so a child already found finished is not
            // counted as timed out. Time spent in the hold counts towards the limit.
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(child, SIGKILL);
                // The killed child is still reaped, so no zombie remains; the wait is repeated if
                // a signal interrupts it.
                while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
                result.timed_out = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!result.timed_out && WIFEXITED(status)) result.code = WEXITSTATUS(status);
    }
    if (key_pipe[1] >= 0) close(key_pipe[1]);
    close(log_fd);
    // The file is opened afresh by name because log_fd shares its offset with the child's output
    // and stands at the end of it.
    std::ifstream log(log_template, std::ios::binary);
    std::ostringstream text;
    text << log.rdbuf();
    result.log = text.str();
    if (result.timed_out) {
        result.log +=
            "\n[" + program + " killed: still running after " + std::to_string(options.time_limit_s) + " s]\n";
    }
    std::filesystem::remove(log_template);
    // Failed runs are recorded too: one that could not be spawned shows as exit -1.
    support::RecordRunLog(support::CommandLineText(program, args) + " in " + options.cwd + " (" +
                              (result.timed_out ? std::string("killed at its time limit")
                                                : "exit " + std::to_string(result.code)) +
                              ")",
                          result.log);
    return result;
}

// Standard output is not merged, so the log has standard error only. A test that needs both calls
// RunProcess itself.
RunResult RunEngineProcess(const std::vector<std::string> &args, const std::string &cwd, const std::string &keys)
{
    ProcessOptions options;
    options.cwd = cwd;
    options.keys = keys;
    return RunProcess(std::string(VELMORA_BIN_DIR) + "/velmora-engine", args, options);
}

// env sets the locale and then executes the converter in the same process, so the exit status and
// a kill at the time limit apply to the converter itself.
RunResult RunConvertProcess(const std::vector<std::string> &args, const std::string &cwd)
{
    ProcessOptions options;
    options.cwd = cwd;
    options.merge_stdout = true;
    // Its status texts are the job's own (kStatus…) under a Chinese locale,
    // whatever the locale of the run.
    std::vector<std::string> command = {"LC_ALL=zh_CN.UTF-8", std::string(VELMORA_BIN_DIR) + "/velmora-convert"};
    command.insert(command.end(), args.begin(), args.end());
    return RunProcess("/usr/bin/env", command, options);
}

namespace {

struct CloseInput {
    void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};
using Input = std::unique_ptr<AVFormatContext, CloseInput>;

// Freeing the context does not close the file opened with avio_open, so that is done first. pb is
// still null when a writer fails before opening the file.
struct FreeOutput {
    void operator()(AVFormatContext *c) const
    {
        if (!c) return;
        if (c->pb) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
using Output = std::unique_ptr<AVFormatContext, FreeOutput>;

struct FreePacket {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};

Input OpenInput(const std::string &path)
{
    AVFormatContext *raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return nullptr;
    // Ownership starts here because avformat_open_input frees the context itself when it fails.
    Input input(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0) return nullptr;
    return input;
}

// Three ticks of 1/25 s become 120000. An unset time is passed through unscaled so that callers
// can still recognise it.
int64_t Micro(int64_t t, AVRational tb)
{
    return t == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(t, tb, AV_TIME_BASE_Q);
}

} // namespace

std::vector<StreamPackets> ReadPackets(const std::string &path)
{
    std::vector<StreamPackets> streams;
    Input input = OpenInput(path);
    if (!input) return streams;
    // Streams are listed before any packet is read, so one without packets still has an entry, and
    // positions match the demuxer's stream indexes.
    for (unsigned i = 0; i < input->nb_streams; i++) {
        StreamPackets s;
        s.type = input->streams[i]->codecpar->codec_type;
        s.codec = avcodec_get_name(input->streams[i]->codecpar->codec_id);
        streams.push_back(s);
    }
    std::unique_ptr<AVPacket, FreePacket> pkt(av_packet_alloc());
    // A read error ends the loop just as the end of the file does; the packets read so far are
    // returned.
    while (av_read_frame(input.get(), pkt.get()) >= 0) {
        const AVRational tb = input->streams[pkt->stream_index]->time_base;
        // Some demuxers add streams while reading; packets of those have no entry here and are
        // skipped.
        if (pkt->stream_index < static_cast<int>(streams.size())) {
            streams[pkt->stream_index].packets.push_back(
                {Micro(pkt->pts, tb), Micro(pkt->dts, tb), pkt->size, (pkt->flags & AV_PKT_FLAG_KEY) != 0});
        }
        av_packet_unref(pkt.get());
    }
    return streams;
}

// The result points into the caller's vector, which must outlive it and stay unchanged.
const StreamPackets *FirstOfType(const std::vector<StreamPackets> &streams, AVMediaType type)
{
    for (const StreamPackets &s : streams) {
        if (s.type == type) return &s;
    }
    return nullptr;
}

// Packets are counted in file order from the start of the source, skipped ones included. With
// first 10, last 20 and shift_from 15, packets 10 to 19 are written and 15 to 19 are moved. Times
// are not rebased, so the cut keeps the source's start time.
bool WriteVideoCut(const std::string &source, const std::string &target, int first, int last, int shift_from,
                   int64_t shift_us)
{
    Input input = OpenInput(source);
    if (!input) return false;
    const int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0) return false;
    AVFormatContext *raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, nullptr, target.c_str()) < 0) return false;
    Output output(raw);
    AVStream *out = avformat_new_stream(raw, nullptr);
    const AVStream *in = input->streams[video];
    if (!out || avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) return false;
    // The source container's tag may be invalid in the target; 0 lets the muxer choose.
    out->codecpar->codec_tag = 0;
    out->time_base = in->time_base;
    if (avio_open(&raw->pb, target.c_str(), AVIO_FLAG_WRITE) < 0) return false;
    if (avformat_write_header(raw, nullptr) < 0) return false;

    std::unique_ptr<AVPacket, FreePacket> pkt(av_packet_alloc());
    int index = 0;
    bool ok = true;
    while (ok && av_read_frame(input.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == video) {
            if (index >= first && index < last) {
                if (index >= shift_from) {
                    // The shift is applied in the source's time base, before the rescaling below:
                    // 40000 us is 40 ticks of 1/1000 s. Moving pts and dts alike keeps their
                    // distance.
                    const int64_t shift = av_rescale_q(shift_us, AV_TIME_BASE_Q, in->time_base);
                    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += shift;
                    if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += shift;
                }
                pkt->stream_index = 0;
                av_packet_rescale_ts(pkt.get(), in->time_base, out->time_base);
                // The muxer takes over the packet's data and leaves the packet blank, so the unref
                // below matters for the packets not written.
                ok = av_interleaved_write_frame(raw, pkt.get()) >= 0;
            }
            index++;
        }
        av_packet_unref(pkt.get());
    }
    // The trailer is written even after a failed packet, but ok keeps that failure in the result.
    return av_write_trailer(raw) >= 0 && ok;
}

} // namespace e2e

namespace e2e {

namespace {

struct FreeCodec {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FreeFrame {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};

// One MJPEG picture of w x h with a flat luma level, as a packet.
bool EncodePicture(int w, int h, int level, AVPacket *out)
{
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec) return false;
    std::unique_ptr<AVCodecContext, FreeCodec> enc(avcodec_alloc_context3(codec));
    enc->width = w;
    enc->height = h;
    enc->pix_fmt = AV_PIX_FMT_YUVJ420P;
    enc->time_base = AVRational{1, 25};
    if (avcodec_open2(enc.get(), codec, nullptr) < 0) return false;
    std::unique_ptr<AVFrame, FreeFrame> frame(av_frame_alloc());
    frame->width = w;
    frame->height = h;
    frame->format = AV_PIX_FMT_YUVJ420P;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return false;
    // Rows are filled one by one because linesize may be larger than the width through alignment.
    for (int y = 0; y < h; y++) std::memset(frame->data[0] + y * frame->linesize[0], level, w);
    // In 4:2:0 the two chroma planes have half the width and height; 128 is neutral, so the
    // picture is grey.
    for (int p = 1; p < 3; p++) {
        for (int y = 0; y < h / 2; y++) std::memset(frame->data[p] + y * frame->linesize[p], 128, w / 2);
    }
    frame->pts = 0;
    // The null frame flushes the encoder, so the packet is ready at once. A flushed encoder takes
    // no more pictures, which is why each call opens its own.
    if (avcodec_send_frame(enc.get(), frame.get()) < 0 || avcodec_send_frame(enc.get(), nullptr) < 0) return false;
    return avcodec_receive_packet(enc.get(), out) >= 0;
}

} // namespace

bool WriteSizeChangingVideo(const std::string &target, int each)
{
    AVFormatContext *raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, nullptr, target.c_str()) < 0) return false;
    Output output(raw);
    AVStream *st = avformat_new_stream(raw, nullptr);
    if (!st) return false;
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = AV_CODEC_ID_MJPEG;
    // The header declares the first size; the larger one appears only in the later packets' JPEG
    // data.
    st->codecpar->width = 160;
    st->codecpar->height = 120;
    st->codecpar->format = AV_PIX_FMT_YUVJ420P;
    st->time_base = AVRational{1, 25};
    if (avio_open(&raw->pb, target.c_str(), AVIO_FLAG_WRITE) < 0) return false;
    if (avformat_write_header(raw, nullptr) < 0) return false;
    std::unique_ptr<AVPacket, FreePacket> pkt(av_packet_alloc());
    for (int i = 0; i < 2 * each; i++) {
        const bool large = i >= each;
        // With each = 2 the pictures are 160x120 at levels 16 and 24, then 320x240 at 32 and 40.
        // Levels fit a byte up to i = 29 (248), so each should not exceed 15.
        if (!EncodePicture(large ? 320 : 160, large ? 240 : 120, 16 + 8 * i, pkt.get())) return false;
        pkt->stream_index = 0;
        // The encoder stamps every picture with time 0, so the real position is set here, then
        // rescaled: in a 1/1000 s time base picture 3 lands at 120.
        pkt->pts = pkt->dts = i;
        pkt->duration = 1;
        pkt->flags |= AV_PKT_FLAG_KEY;
        av_packet_rescale_ts(pkt.get(), AVRational{1, 25}, st->time_base);
        if (av_interleaved_write_frame(raw, pkt.get()) < 0) return false;
    }
    return av_write_trailer(raw) >= 0;
}

} // namespace e2e
