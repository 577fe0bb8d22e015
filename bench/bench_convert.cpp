// The conversion jobs' speed: the video job against the same work done by
// the libraries alone, the audio job, and how the cost grows with the
// picture size and the duration.
//
//   bench_convert [ROUNDS] [FOLDER] [--only SECTIONS]
//
// Inputs are written into FOLDER (default: bench_convert.d beside this
// program) when they are not there yet, and kept, so that the long ones are
// made once. SECTIONS is a comma-separated subset of (default: the first
// three; "all" for every one):
//   mp4        the 30-second 1280x720 30 fps H.264 input with stereo AAC,
//              ROUNDS times (default 3) each of, in turn:
//                engine   the engine on the converter's video argument vector
//                         (480 wide, 25 fps constant, H.264 Main, AAC),
//                         without the fast-start rewrite
//                serial   the same with every encoder on the run's thread
//                         (the engine before its encoders got threads)
//                minimal  a pipeline of this program's own: demux, decode,
//                         scale (bicubic), drop to 25 fps, encode (libx264
//                         Main and AAC with the same settings and thread
//                         counts), mux
//              medians, the ratios taken round by round, then one breakdown
//              of the engine and of the minimal pipeline by stage (user CPU
//              seconds; the engine's from its -benchmark_all points;
//              threaded coders run beside the stages, so a breakdown shows
//              where the process's time went while a stage was running, not
//              a strict division)
//   m4a        the audio job (AAC stereo 44100 Hz 96 kbit/s) on a 10-minute
//              44100 Hz stereo FLAC, engine and serial in turn: wall, CPU and
//              wall / CPU (at most 1: the path is no slower than one core
//              doing all its work)
//   sizes      the video job on 10-second inputs of 640x360, 1280x720,
//              1920x1080 and 3840x2160: frames per second, CPU per output
//              frame and peak resident memory
//   durations  the video job on 30 seconds and 10 minutes of the 720p input:
//              the same figures (time linear, memory flat in duration)
//   peers      velmora-convert (of this build), GStreamer (gst-launch-1.0)
//              and HandBrakeCLI doing the video job on the 30-second input,
//              ROUNDS times in turn, on the processors this program may use:
//              medians of wall, CPU and peak resident size, the result's
//              size, PSNR-Y and SSIM against the source, and the picture's
//              offset; one table row each ("V|..."), then Velmora's ratios
//              to the best peer of each column (bench/compare-peers runs
//              this under taskset and gathers the rows)
//   peers-long the same on the 10-minute 720p input
//   peers-m4a  velmora-convert and GStreamer doing the audio job on the
//              10-minute FLAC and on a minute of music-like sound, with the
//              result's audio bandwidth and coding noise ("A|...")
//   segments   the video job segmented (as it chooses) against one serial
//              run, on the 30-second input, as the peers rows (the ratio
//              row: segmented ÷ serial); segments-long on the 10-minute one
// Each run is a child process of its own, so that its wall time, CPU time
// (user + system) and peak resident size belong to it alone.
//
// Verbs that run one step alone, for timing from outside:
//   --make FILE [W H S]   write the 30-second 720p input (or W x H, S seconds)
//   --make-flac FILE S    write S seconds of the FLAC input
//   --engine IN OUT       the video job's engine run (--engine-serial: encoders on the run's thread)
//   --job IN OUT          the whole job, in segments where it chooses them (--job-serial: one run)
//   --audio IN OUT        the audio job's engine run (--audio-serial: encoders on the run's thread)
//   --minimal IN OUT      the library-only pipeline (--minimal-breakdown: with its breakdown)
//   --breakdown IN OUT    the engine run with -benchmark_all, summed by stage
//   --quality SOURCE OUT  PSNR-Y, SSIM and picture offset of a video job's result
//   --bandwidth FILE      the audio bandwidth of FILE
//   --audio-quality SOURCE OUT  bandwidth and noise-to-mask figures of an audio job's result
//   --make-music FILE S   write S seconds of a FLAC that sounds like music (for the noise figures)
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/libav.h"
#include "job/job.h"
#include "job/probe.h"

extern "C" {
#include <libavutil/tx.h>
}

extern char **environ;

namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 1280, kHeight = 720, kRate = 30, kSeconds = 30, kSampleRate = 44100;
// Output frames per second of the video job.
constexpr int kOutputRate = 25;

double UserSeconds()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
}

// Adds the user time since the last call to `slot`.
struct StageClock {
    std::map<std::string, double> seconds;
    double last = UserSeconds();
    void Charge(const std::string &slot)
    {
        const double now = UserSeconds();
        seconds[slot] += now - last;
        last = now;
    }
    void Print(const char *title) const
    {
        double total = 0;
        for (const auto &[name, value] : seconds) total += value;
        std::printf("%s breakdown (user CPU s):", title);
        for (const auto &[name, value] : seconds)
            std::printf("  %s %.2f (%.0f%%)", name.c_str(), value, 100 * value / total);
        std::printf("  total %.2f\n", total);
    }
};

void Check(int ret, const char *what)
{
    if (ret >= 0) return;
    char text[128];
    av_strerror(ret, text, sizeof text);
    std::fprintf(stderr, "%s: %s\n", what, text);
    std::exit(1);
}

// Writes every packet the encoder has for frame (null: drain).
void EncodeTo(AVCodecContext *enc, const AVFrame *frame, AVFormatContext *oc, AVStream *st)
{
    Check(avcodec_send_frame(enc, frame), "send frame");
    PacketPtr pkt(av_packet_alloc());
    while (avcodec_receive_packet(enc, pkt.get()) >= 0) {
        av_packet_rescale_ts(pkt.get(), enc->time_base, st->time_base);
        pkt->stream_index = st->index;
        Check(av_interleaved_write_frame(oc, pkt.get()), "write");
    }
}

CodecContextPtr OpenEncoder(const char *name, AVFormatContext *oc, AVStream **st, void (*setup)(AVCodecContext *),
                            AVDictionary **options)
{
    const AVCodec *codec = avcodec_find_encoder_by_name(name);
    if (!codec) Check(AVERROR_ENCODER_NOT_FOUND, name);
    CodecContextPtr enc(avcodec_alloc_context3(codec));
    setup(enc.get());
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    Check(avcodec_open2(enc.get(), codec, options), name);
    *st = avformat_new_stream(oc, nullptr);
    Check(avcodec_parameters_from_context((*st)->codecpar, enc.get()), "parameters");
    (*st)->time_base = enc->time_base;
    return enc;
}

// A video input: a moving gradient whose level also follows the frame
// number, and a 440 Hz sine on both channels (H.264 ultrafast and AAC in MP4).
int MakeInput(const char *path, int width, int height, int seconds)
{
    AVFormatContext *oc = nullptr;
    Check(avformat_alloc_output_context2(&oc, nullptr, "mp4", path), "output");
    const OutputFormatPtr owner(oc);
    AVStream *vst = nullptr, *ast = nullptr;
    DictionaryPtr vopts;
    av_dict_set(InOut(vopts), "preset", "ultrafast", 0);
    static int size[2];
    size[0] = width;
    size[1] = height;
    CodecContextPtr venc = OpenEncoder(
        "libx264", oc, &vst,
        [](AVCodecContext *c) {
            c->width = size[0];
            c->height = size[1];
            c->pix_fmt = AV_PIX_FMT_YUV420P;
            c->time_base = AVRational{1, kRate};
            c->framerate = AVRational{kRate, 1};
            c->gop_size = kRate;
        },
        InOut(vopts));
    CodecContextPtr aenc = OpenEncoder(
        "aac", oc, &ast,
        [](AVCodecContext *c) {
            c->sample_rate = kSampleRate;
            c->sample_fmt = AV_SAMPLE_FMT_FLTP;
            av_channel_layout_default(&c->ch_layout, 2);
            c->bit_rate = 128000;
            c->time_base = AVRational{1, kSampleRate};
        },
        nullptr);
    Check(avio_open(&oc->pb, path, AVIO_FLAG_WRITE), path);
    Check(avformat_write_header(oc, nullptr), "header");

    FramePtr picture(av_frame_alloc());
    picture->width = width;
    picture->height = height;
    picture->format = AV_PIX_FMT_YUV420P;
    Check(av_frame_get_buffer(picture.get(), 0), "picture");
    FramePtr sound(av_frame_alloc());
    sound->nb_samples = aenc->frame_size;
    sound->format = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&sound->ch_layout, 2);
    Check(av_frame_get_buffer(sound.get(), 0), "sound");

    int64_t samples = 0;
    for (int i = 0; i < kRate * seconds; i++) {
        Check(av_frame_make_writable(picture.get()), "writable");
        for (int y = 0; y < height; y++) {
            uint8_t *row = picture->data[0] + y * picture->linesize[0];
            for (int x = 0; x < width; x++) row[x] = static_cast<uint8_t>(16 + ((x + y + 4 * i) & 127) + i % 64);
        }
        for (int p = 1; p < 3; p++) {
            for (int y = 0; y < height / 2; y++) {
                std::memset(picture->data[p] + y * picture->linesize[p], 128 + ((y + i) & 31), width / 2);
            }
        }
        picture->pts = i;
        EncodeTo(venc.get(), picture.get(), oc, vst);
        while (samples * kRate < static_cast<int64_t>(i + 1) * kSampleRate) {
            Check(av_frame_make_writable(sound.get()), "writable");
            for (int s = 0; s < sound->nb_samples; s++) {
                const float v = 0.3f * std::sin(2 * M_PI * 440 * (samples + s) / kSampleRate);
                reinterpret_cast<float *>(sound->data[0])[s] = v;
                reinterpret_cast<float *>(sound->data[1])[s] = v;
            }
            sound->pts = samples;
            samples += sound->nb_samples;
            EncodeTo(aenc.get(), sound.get(), oc, ast);
        }
    }
    EncodeTo(venc.get(), nullptr, oc, vst);
    EncodeTo(aenc.get(), nullptr, oc, ast);
    Check(av_write_trailer(oc), "trailer");
    return 0;
}

// An audio input: seconds of 44100 Hz stereo FLAC, a tone sweeping between
// 220 and 880 Hz with a little noise, so that the encoders have work.
// One stereo sample of a short piece: three voices of ten harmonics with
// vibrato on a chord that changes every two seconds, a bass, and a decaying
// noise burst (the hi-hat) every half second, panned apart; broadband and
// changing, as music is, where the sweep is neither.
struct Music {
    double phase[3] = {0, 0, 0}, bass = 0;
    uint32_t noise = 7;
    void Next(int64_t n, double &left, double &right)
    {
        static constexpr double kChords[4][3] = {{220, 277.2, 329.6}, {196, 246.9, 293.7}, {174.6, 220, 261.6},
                                                 {196, 246.9, 311.1}};
        const double t = static_cast<double>(n) / kSampleRate;
        const auto &chord = kChords[(n / (2 * kSampleRate)) % 4];
        double voices[3] = {0, 0, 0};
        for (int v = 0; v < 3; v++) {
            phase[v] += 2 * M_PI * chord[v] * (1 + 0.004 * std::sin(2 * M_PI * 5.5 * t + v)) / kSampleRate;
            for (int h = 1; h <= 10; h++) voices[v] += std::sin(h * phase[v]) / h;
        }
        bass += 2 * M_PI * chord[0] / 4 / kSampleRate;
        const double beat = std::fmod(t, 0.5);
        noise = noise * 1664525u + 1013904223u;
        const double hiss = static_cast<int32_t>(noise) / 2147483648.0;
        noise = noise * 1664525u + 1013904223u;
        const double hiss2 = static_cast<int32_t>(noise) / 2147483648.0;
        const double hat = std::exp(-beat / 0.03);
        const double common = 0.25 * std::sin(bass) * std::exp(-std::fmod(t, 1.0) / 0.4);
        left = 0.09 * (voices[0] + 0.6 * voices[1] + 0.3 * voices[2]) + common + 0.12 * hat * hiss;
        right = 0.09 * (0.3 * voices[0] + 0.6 * voices[1] + voices[2]) + common + 0.12 * hat * (0.5 * hiss + hiss2);
    }
};

int MakeFlac(const char *path, int seconds, bool music = false)
{
    AVFormatContext *oc = nullptr;
    Check(avformat_alloc_output_context2(&oc, nullptr, "flac", path), "output");
    const OutputFormatPtr owner(oc);
    AVStream *st = nullptr;
    CodecContextPtr enc = OpenEncoder(
        "flac", oc, &st,
        [](AVCodecContext *c) {
            c->sample_rate = kSampleRate;
            c->sample_fmt = AV_SAMPLE_FMT_S16;
            av_channel_layout_default(&c->ch_layout, 2);
            c->time_base = AVRational{1, kSampleRate};
        },
        nullptr);
    Check(avio_open(&oc->pb, path, AVIO_FLAG_WRITE), path);
    Check(avformat_write_header(oc, nullptr), "header");
    FramePtr sound(av_frame_alloc());
    sound->nb_samples = enc->frame_size > 0 ? enc->frame_size : 4608;
    sound->format = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&sound->ch_layout, 2);
    Check(av_frame_get_buffer(sound.get(), 0), "sound");
    uint32_t noise = 1;
    double phase = 0;
    Music piece;
    for (int64_t done = 0; done < static_cast<int64_t>(seconds) * kSampleRate;) {
        Check(av_frame_make_writable(sound.get()), "writable");
        int16_t *out = reinterpret_cast<int16_t *>(sound->data[0]);
        for (int i = 0; music && i < sound->nb_samples; i++) {
            double left, right;
            piece.Next(done + i, left, right);
            out[2 * i] = static_cast<int16_t>(std::lrint(std::clamp(left, -1.0, 1.0) * 32767));
            out[2 * i + 1] = static_cast<int16_t>(std::lrint(std::clamp(right, -1.0, 1.0) * 32767));
        }
        for (int i = 0; !music && i < sound->nb_samples; i++) {
            const double t = static_cast<double>(done + i) / kSampleRate;
            phase += 2 * M_PI * (550 + 330 * std::sin(2 * M_PI * t / 7)) / kSampleRate;
            noise = noise * 1664525u + 1013904223u;
            const double v = 0.4 * std::sin(phase) + 0.02 * (static_cast<int32_t>(noise) / 2147483648.0);
            out[2 * i] = static_cast<int16_t>(v * 32767);
            out[2 * i + 1] = static_cast<int16_t>(v * 0.8 * 32767);
        }
        sound->pts = done;
        done += sound->nb_samples;
        EncodeTo(enc.get(), sound.get(), oc, st);
    }
    EncodeTo(enc.get(), nullptr, oc, st);
    Check(av_write_trailer(oc), "trailer");
    return 0;
}

std::vector<std::string> EngineArguments(const char *in, const char *out, int kind = MediaKindVideo)
{
    std::vector<std::string> args = JobArgumentVector(kind, in, out);
    args.insert(args.begin() + 1, {"-y", "-nostats", "-loglevel", "error"});
    return args;
}

std::map<std::string, double> *BenchSums = nullptr;

// Sums the "bench: <microseconds> <label>" lines of -benchmark_all by stage.
void BenchLog(void *, int, const char *format, va_list arguments)
{
    if (!BenchSums || std::strncmp(format, "bench: ", 7) != 0) return;
    char line[256];
    vsnprintf(line, sizeof line, format, arguments);
    unsigned long long us = 0;
    char label[128] = "";
    if (std::sscanf(line, "bench: %llu %127s", &us, label) != 2) return;
    std::string stage = label;
    if (stage.rfind("decode", 0) == 0)
        stage = "decode";
    else if (stage.rfind("encode_video", 0) == 0 || stage == "flush")
        stage = "video encoder";
    else if (stage.rfind("encode_audio", 0) == 0)
        stage = "audio encoder";
    else if (stage.rfind("mux", 0) == 0)
        stage = "mux";
    else if (stage == "filter")
        stage = "filters";
    (*BenchSums)[stage] += us / 1e6;
}

int RunBreakdown(const char *in, const char *out)
{
    std::map<std::string, double> sums;
    BenchSums = &sums;
    SetHostLogCallback(BenchLog);
    std::vector<std::string> args = EngineArguments(in, out);
    args.insert(args.begin() + 1, {"-benchmark_all"});
    // The bench lines are info messages: let them through to the callback.
    args.erase(std::find(args.begin(), args.end(), "-loglevel"), std::find(args.begin(), args.end(), "-loglevel") + 2);
    const double start = UserSeconds();
    const int code = RunEngine(args, false).code;
    const double total = UserSeconds() - start;
    SetHostLogCallback(nullptr);
    BenchSums = nullptr;
    double labelled = 0;
    for (const auto &[name, value] : sums) labelled += value;
    std::printf("engine breakdown (user CPU s):");
    for (const auto &[name, value] : sums) std::printf("  %s %.2f (%.0f%%)", name.c_str(), value, 100 * value / total);
    std::printf("  demux+loop %.2f (%.0f%%)  total %.2f\n", total - labelled, 100 * (total - labelled) / total, total);
    return code;
}

int RunMinimal(const char *in, const char *out, bool breakdown)
{
    StageClock clock;
    AVFormatContext *ic = nullptr;
    Check(avformat_open_input(&ic, in, nullptr, nullptr), in);
    const InputFormatPtr input(ic);
    Check(avformat_find_stream_info(ic, nullptr), "stream info");
    const int vindex = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int aindex = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    Check(vindex, "video stream");
    Check(aindex, "audio stream");
    CodecContextPtr decoders[2];
    for (int k = 0; k < 2; k++) {
        AVStream *st = ic->streams[k == 0 ? vindex : aindex];
        const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
        decoders[k].reset(avcodec_alloc_context3(codec));
        Check(avcodec_parameters_to_context(decoders[k].get(), st->codecpar), "decoder parameters");
        decoders[k]->pkt_timebase = st->time_base;
        DictionaryPtr options;
        av_dict_set(InOut(options), "threads", "auto", 0);
        Check(avcodec_open2(decoders[k].get(), codec, InOut(options)), "decoder");
    }
    AVCodecContext *vdec = decoders[0].get();
    AVCodecContext *adec = decoders[1].get();

    static int out_height;
    out_height = static_cast<int>(std::lrint(vdec->height * 480.0 / vdec->width / 2)) * 2;
    AVFormatContext *oc = nullptr;
    Check(avformat_alloc_output_context2(&oc, nullptr, nullptr, out), "output");
    const OutputFormatPtr output(oc);
    AVStream *vst = nullptr, *ast = nullptr;
    DictionaryPtr vopts;
    av_dict_set(InOut(vopts), "profile", "main", 0);
    av_dict_set(InOut(vopts), "threads", "auto", 0);
    CodecContextPtr venc = OpenEncoder(
        "libx264", oc, &vst,
        [](AVCodecContext *c) {
            c->width = 480;
            c->height = out_height;
            c->pix_fmt = AV_PIX_FMT_YUV420P;
            c->sample_aspect_ratio = AVRational{1, 1};
            c->time_base = AVRational{1, 25};
            c->framerate = AVRational{25, 1};
        },
        InOut(vopts));
    DictionaryPtr aopts;
    av_dict_set(InOut(aopts), "threads", "auto", 0);
    static AVCodecContext *audio_source;
    audio_source = adec;
    CodecContextPtr aenc = OpenEncoder(
        "aac", oc, &ast,
        [](AVCodecContext *c) {
            c->sample_rate = audio_source->sample_rate;
            c->sample_fmt = AV_SAMPLE_FMT_FLTP;
            av_channel_layout_copy(&c->ch_layout, &audio_source->ch_layout);
            c->bit_rate = 128000;
            c->time_base = AVRational{1, audio_source->sample_rate};
        },
        InOut(aopts));
    Check(avio_open(&oc->pb, out, AVIO_FLAG_WRITE), out);
    Check(avformat_write_header(oc, nullptr), "header");

    SwsContext *sws = sws_getContext(vdec->width, vdec->height, vdec->pix_fmt, 480, out_height, AV_PIX_FMT_YUV420P,
                                     SWS_BICUBIC, nullptr, nullptr, nullptr);
    FramePtr decoded(av_frame_alloc());
    FramePtr scaled(av_frame_alloc());
    PacketPtr pkt(av_packet_alloc());
    int64_t next_video = 0;
    int64_t next_audio = 0;
    const AVRational vtb = ic->streams[vindex]->time_base;
    clock.Charge("setup");

    auto video_frames = [&]() {
        while (avcodec_receive_frame(vdec, decoded.get()) >= 0) {
            clock.Charge("decode");
            av_frame_unref(scaled.get());
            scaled->width = 480;
            scaled->height = out_height;
            scaled->format = AV_PIX_FMT_YUV420P;
            Check(av_frame_get_buffer(scaled.get(), 0), "scaled frame");
            sws_scale(sws, decoded->data, decoded->linesize, 0, decoded->height, scaled->data, scaled->linesize);
            clock.Charge("filters");
            // Constant 25 fps: a frame whose slot is already filled is dropped.
            const int64_t pts = decoded->best_effort_timestamp;
            const int64_t slot = std::llrint(pts * av_q2d(vtb) * 25);
            av_frame_unref(decoded.get());
            if (slot < next_video) continue;
            scaled->pts = next_video++;
            EncodeTo(venc.get(), scaled.get(), oc, vst);
            clock.Charge("video encoder+mux");
        }
    };
    auto audio_frames = [&]() {
        while (avcodec_receive_frame(adec, decoded.get()) >= 0) {
            clock.Charge("decode");
            decoded->pts = next_audio;
            next_audio += decoded->nb_samples;
            EncodeTo(aenc.get(), decoded.get(), oc, ast);
            av_frame_unref(decoded.get());
            clock.Charge("audio encoder+mux");
        }
    };
    while (av_read_frame(ic, pkt.get()) >= 0) {
        clock.Charge("demux");
        if (pkt->stream_index == vindex) {
            Check(avcodec_send_packet(vdec, pkt.get()), "decode video");
            video_frames();
        } else if (pkt->stream_index == aindex) {
            Check(avcodec_send_packet(adec, pkt.get()), "decode audio");
            audio_frames();
        }
        av_packet_unref(pkt.get());
    }
    avcodec_send_packet(vdec, nullptr);
    video_frames();
    avcodec_send_packet(adec, nullptr);
    audio_frames();
    EncodeTo(venc.get(), nullptr, oc, vst);
    clock.Charge("video encoder+mux");
    EncodeTo(aenc.get(), nullptr, oc, ast);
    clock.Charge("audio encoder+mux");
    Check(av_write_trailer(oc), "trailer");
    sws_freeContext(sws);
    clock.Charge("audio encoder+mux");
    if (breakdown) clock.Print("minimal");
    return 0;
}

struct Figures {
    double wall, cpu, peak_mib;
};

// Runs this program with verb in a child; its own time and peak memory.
Figures RunChild(const std::string &verb, const std::string &in, const std::string &out)
{
    std::vector<std::string> storage{"/proc/self/exe", verb, in, out};
    std::vector<char *> argv;
    for (std::string &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t child = -1;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) std::exit(1);
    int status = 0;
    struct rusage usage {};
    wait4(child, &status, 0, &usage);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", verb.c_str());
        std::exit(1);
    }
    const double cpu =
        usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    return {wall, cpu, usage.ru_maxrss / 1024.0};
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

template <class Field>
double MedianOf(const std::vector<Figures> &runs, Field field)
{
    std::vector<double> v;
    for (const Figures &f : runs) v.push_back(f.*field);
    return Median(v);
}

template <class Field>
double BestOf(const std::vector<Figures> &runs, Field field)
{
    double best = runs.front().*field;
    for (const Figures &f : runs) best = std::min(best, f.*field);
    return best;
}

// One line of medians (and bests) of runs that wrote `frames` output frames
// (0: an audio run, no frame figures).
void Report(const char *name, const std::vector<Figures> &runs, int frames)
{
    const double wall = MedianOf(runs, &Figures::wall), cpu = MedianOf(runs, &Figures::cpu);
    std::printf("%-8s wall %.2f s (best %.2f)  cpu %.2f s (best %.2f)  wall/cpu %.2f", name, wall,
                BestOf(runs, &Figures::wall), cpu, BestOf(runs, &Figures::cpu), wall / cpu);
    if (frames) std::printf("  %.0f frames/s  %.2f ms cpu/frame", frames / wall, 1000 * cpu / frames);
    std::printf("  peak %.1f MiB\n", MedianOf(runs, &Figures::peak_mib));
}

// The median of a / b taken run by run (the runs of a round are neighbours).
void ReportRatio(const char *name, const std::vector<Figures> &a, const std::vector<Figures> &b)
{
    std::vector<double> wall, cpu, peak;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) {
        wall.push_back(a[i].wall / b[i].wall);
        cpu.push_back(a[i].cpu / b[i].cpu);
        peak.push_back(a[i].peak_mib / b[i].peak_mib);
    }
    std::printf("%-18s wall %.2f  cpu %.2f  peak %.2f\n", name, Median(wall), Median(cpu), Median(peak));
}

// Runs the verbs in turn, rounds times, rotating which goes first so that a
// drift of the machine's speed favours none.
std::vector<std::vector<Figures>> RunRounds(const std::vector<std::string> &verbs, const std::string &in,
                                            const std::string &out, int rounds)
{
    std::vector<std::vector<Figures>> figures(verbs.size());
    for (int r = 0; r < rounds; r++) {
        for (size_t k = 0; k < verbs.size(); k++) {
            const size_t v = (k + static_cast<size_t>(r)) % verbs.size();
            figures[v].push_back(RunChild(verbs[v], in, out));
        }
    }
    return figures;
}

// path, written by make when it is not there yet (or was left unfinished).
std::string Input(const fs::path &folder, const std::string &name, const std::function<int(const char *)> &make)
{
    const fs::path path = folder / name;
    if (fs::exists(path)) return path.string();
    const fs::path partial = folder / (name + ".part");
    std::printf("making %s ...\n", path.c_str());
    std::fflush(stdout);
    if (make(partial.c_str()) != 0) std::exit(1);
    fs::rename(partial, path);
    return path.string();
}

void RunMp4(const fs::path &folder, int rounds)
{
    const std::string input =
        Input(folder, "input.mp4", [](const char *p) { return MakeInput(p, kWidth, kHeight, kSeconds); });
    const std::string output = (folder / "output.mp4").string();
    const int frames = kOutputRate * kSeconds;
    std::printf("\n[mp4] the video job; input %dx%d %d fps, %d s, stereo AAC; %d rounds\n", kWidth, kHeight, kRate,
                kSeconds, rounds);
    const auto figures = RunRounds({"--engine", "--engine-serial", "--minimal"}, input, output, rounds);
    Report("engine", figures[0], frames);
    Report("serial", figures[1], frames);
    Report("minimal", figures[2], frames);
    ReportRatio("engine / minimal", figures[0], figures[2]);
    ReportRatio("serial / minimal", figures[1], figures[2]);
    ReportRatio("engine / serial", figures[0], figures[1]);
    std::fflush(stdout);
    RunChild("--breakdown", input, output);
    RunChild("--minimal-breakdown", input, output);
}

void RunM4a(const fs::path &folder, int rounds)
{
    const std::string input = Input(folder, "audio_10min.flac", [](const char *p) { return MakeFlac(p, 600); });
    const std::string output = (folder / "output.m4a").string();
    std::printf("\n[m4a] the audio job; input 10 min FLAC 44100 Hz stereo; %d rounds\n", rounds);
    const auto figures = RunRounds({"--audio", "--audio-serial"}, input, output, rounds);
    Report("engine", figures[0], 0);
    Report("serial", figures[1], 0);
    ReportRatio("engine / serial", figures[0], figures[1]);
}

// The video job once on each input (name, width, height, seconds).
struct Scale {
    const char *name;
    int width, height, seconds;
};

void RunScales(const fs::path &folder, const char *title, const std::vector<Scale> &scales)
{
    std::printf("\n[%s] the video job, one run each\n", title);
    for (const Scale &scale : scales) {
        const std::string input = Input(
            folder, scale.name, [&](const char *p) { return MakeInput(p, scale.width, scale.height, scale.seconds); });
        const Figures f = RunChild("--engine", input, (folder / "output.mp4").string());
        const int frames = kOutputRate * scale.seconds;
        std::printf("%4dx%-4d %4d s  wall %7.2f s  cpu %7.2f s  %6.1f frames/s  %6.2f ms cpu/frame  peak %6.1f MiB\n",
                    scale.width, scale.height, scale.seconds, f.wall, f.cpu, frames / f.wall, 1000 * f.cpu / frames,
                    f.peak_mib);
        std::fflush(stdout);
    }
}

// ---------------------------------------------------------------------------
// The peers: the same jobs done by velmora-convert, GStreamer and
// HandBrakeCLI on the same inputs, in turn, under the processor set this
// program was started with (bench/compare-peers runs it under taskset).

// Runs argv (found on PATH) with its output thrown away; its wall time, CPU
// time and peak resident size. A failed run ends the bench.
Figures RunCommand(const std::vector<std::string> &command)
{
    std::vector<std::string> storage = command;
    std::vector<char *> argv;
    for (std::string &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "cannot run %s\n", argv[0]);
        std::exit(1);
    }
    int status = 0;
    struct rusage usage {};
    wait4(child, &status, 0, &usage);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const std::string &s : command) line += " " + s;
        std::fprintf(stderr, "failed:%s\n", line.c_str());
        std::exit(1);
    }
    const double cpu =
        usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    return {wall, cpu, usage.ru_maxrss / 1024.0};
}

// The log lines the psnr and ssim filters write when they close.
struct QualityLog {
    double psnr_y = NAN, ssim = NAN, offset_ms = NAN;
} *Quality = nullptr;

void QualityLogLine(void *, int level, const char *format, va_list arguments)
{
    if (!Quality || level > AV_LOG_INFO) return;
    char line[512];
    vsnprintf(line, sizeof line, format, arguments);
    if (!std::strncmp(line, "PSNR ", 5)) {
        if (const char *y = std::strstr(line, " y:")) Quality->psnr_y = std::atof(y + 3);
    } else if (!std::strncmp(line, "SSIM ", 5)) {
        if (const char *all = std::strstr(line, "All:")) Quality->ssim = std::atof(all + 4);
    }
}

// Runs a filter graph of sources to its open outputs until all of them
// ended; false when it cannot be built.
bool DrainGraph(const std::string &description, const std::function<void(int, AVFrame *)> &take = {})
{
    FilterGraphPtr graph(avfilter_graph_alloc());
    AVFilterInOut *inputs = nullptr, *outputs = nullptr;
    if (avfilter_graph_parse2(graph.get(), description.c_str(), &inputs, &outputs) < 0) return false;
    std::vector<AVFilterContext *> sinks;
    int index = 0;
    for (AVFilterInOut *o = outputs; o; o = o->next, index++) {
        AVFilterContext *sink = nullptr;
        const std::string name = "sink" + std::to_string(index);
        const bool audio = avfilter_pad_get_type(o->filter_ctx->output_pads, o->pad_idx) == AVMEDIA_TYPE_AUDIO;
        if (avfilter_graph_create_filter(&sink, avfilter_get_by_name(audio ? "abuffersink" : "buffersink"),
                                         name.c_str(), nullptr, nullptr, graph.get()) < 0 ||
            avfilter_link(o->filter_ctx, o->pad_idx, sink, 0) < 0)
            return false;
        sinks.push_back(sink);
    }
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    if (avfilter_graph_config(graph.get(), nullptr) < 0) return false;
    FramePtr frame(av_frame_alloc());
    std::vector<bool> open(sinks.size(), true);
    // One frame from each sink in turn, so that no branch of a split piles
    // up frames the other has not asked for yet.
    for (size_t left = sinks.size(); left > 0;) {
        for (size_t k = 0; k < sinks.size(); k++) {
            if (!open[k]) continue;
            if (av_buffersink_get_frame(sinks[k], frame.get()) < 0) {
                open[k] = false;
                left--;
                continue;
            }
            if (take) take(static_cast<int>(k), frame.get());
            av_frame_unref(frame.get());
        }
    }
    return true; // the graph's filters report as it is freed
}

// A path as a filter argument inside a graph description.
std::string GraphPath(const std::string &path)
{
    std::string quoted;
    for (char c : path) {
        if (std::strchr("\\':,;[]=", c)) quoted += "\\\\\\";
        quoted += c;
    }
    return quoted;
}

// Frames of a graph description's single output, one at a time, with their
// time in seconds.
class FrameSource {
public:
    explicit FrameSource(const std::string &description)
    {
        graph_.reset(avfilter_graph_alloc());
        AVFilterInOut *inputs = nullptr, *outputs = nullptr;
        if (avfilter_graph_parse2(graph_.get(), description.c_str(), &inputs, &outputs) < 0 || !outputs ||
            avfilter_graph_create_filter(&sink_, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                         graph_.get()) < 0 ||
            avfilter_link(outputs->filter_ctx, outputs->pad_idx, sink_, 0) < 0 ||
            avfilter_graph_config(graph_.get(), nullptr) < 0)
            sink_ = nullptr;
        avfilter_inout_free(&inputs);
        avfilter_inout_free(&outputs);
    }
    // The next frame, or null at the end.
    FramePtr Next(double &seconds)
    {
        if (!sink_) return nullptr;
        FramePtr frame(av_frame_alloc());
        if (av_buffersink_get_frame(sink_, frame.get()) < 0) return nullptr;
        seconds = frame->pts * av_q2d(av_buffersink_get_time_base(sink_));
        return frame;
    }

private:
    FilterGraphPtr graph_;
    AVFilterContext *sink_ = nullptr;
};

double LumaError(const AVFrame *a, const AVFrame *b)
{
    double sum = 0;
    for (int y = 0; y < a->height; y++) {
        const uint8_t *p = a->data[0] + y * a->linesize[0], *q = b->data[0] + y * b->linesize[0];
        for (int x = 0; x < a->width; x++) sum += (p[x] - q[x]) * (p[x] - q[x]);
    }
    return sum;
}

// How far from an encoded frame's time its source frame is looked for.
constexpr double kPairWindow = 0.2;

// PSNR of the luma and SSIM of all planes of encoded against the source
// scaled to the encoded picture's size with lanczos. Each encoder picks its
// own source frames for the 25 fps grid and starts its picture at its own
// offset, so every encoded frame is paired with the source frame, among
// those less than kPairWindow away from its time (both counted from their
// first frame), that it is closest to; the pairs then go through the
// libraries' psnr and ssim filters. The median of the pairs' time offsets
// (source minus encoded) says how early or late the picture shows.
QualityLog MeasureQuality(const std::string &source, const std::string &encoded)
{
    int width = 0, height = 0;
    {
        AVFormatContext *ic = nullptr;
        if (avformat_open_input(&ic, encoded.c_str(), nullptr, nullptr) < 0) return {};
        const InputFormatPtr owner(ic);
        avformat_find_stream_info(ic, nullptr);
        const int v = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (v < 0) return {};
        width = ic->streams[v]->codecpar->width;
        height = ic->streams[v]->codecpar->height;
    }
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    FrameSource reference("movie=" + GraphPath(source) + ",setpts=PTS-STARTPTS,scale=" + size +
                          ":flags=lanczos,format=yuv420p");
    FrameSource output("movie=" + GraphPath(encoded) + ",setpts=PTS-STARTPTS,format=yuv420p");

    FilterGraphPtr graph(avfilter_graph_alloc());
    const std::string buffer = "buffer=video_size=" + size + ":pix_fmt=yuv420p:time_base=1/25:pixel_aspect=1/1";
    AVFilterInOut *inputs = nullptr, *outputs = nullptr;
    AVFilterContext *sinks[2] = {};
    bool ready = avfilter_graph_parse2(graph.get(),
                                       (buffer + "[a];" + buffer +
                                        "[b];[a]split[a1][a2];[b]split[b1][b2];[a1][b1]psnr[p];[a2][b2]ssim[s]")
                                           .c_str(),
                                       &inputs, &outputs) >= 0;
    int index = 0;
    for (AVFilterInOut *o = outputs; ready && o; o = o->next, index++) {
        ready = index < 2 &&
                avfilter_graph_create_filter(&sinks[index], avfilter_get_by_name("buffersink"),
                                             ("sink" + std::to_string(index)).c_str(), nullptr, nullptr,
                                             graph.get()) >= 0 &&
                avfilter_link(o->filter_ctx, o->pad_idx, sinks[index], 0) >= 0;
    }
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    AVFilterContext *sources[2] = {avfilter_graph_get_filter(graph.get(), "Parsed_buffer_0"),
                                   avfilter_graph_get_filter(graph.get(), "Parsed_buffer_1")};
    if (!ready || !sources[0] || !sources[1] || avfilter_graph_config(graph.get(), nullptr) < 0) {
        std::fprintf(stderr, "cannot measure %s\n", encoded.c_str());
        return {};
    }

    QualityLog log;
    Quality = &log;
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_INFO);
    av_log_set_callback(QualityLogLine);
    // Source frames from one output frame before the current one's time on.
    std::vector<std::pair<double, FramePtr>> window;
    std::vector<double> offsets;
    bool source_left = true;
    FramePtr result(av_frame_alloc());
    double at = 0;
    for (int64_t n = 0;; n++) {
        FramePtr frame = output.Next(at);
        if (!frame) break;
        while (source_left && (window.empty() || window.back().first < at + kPairWindow)) {
            double t = 0;
            FramePtr next = reference.Next(t);
            if (!next) {
                source_left = false;
                break;
            }
            window.emplace_back(t, std::move(next));
        }
        while (window.size() > 1 && window.front().first < at - kPairWindow) window.erase(window.begin());
        if (window.empty()) break;
        size_t best = 0;
        double best_error = INFINITY;
        for (size_t k = 0; k < window.size(); k++) {
            if (std::fabs(window[k].first - at) >= kPairWindow && window.size() > 1) continue;
            const double e = LumaError(frame.get(), window[k].second.get());
            if (e < best_error) best_error = e, best = k;
        }
        offsets.push_back(1000 * (window[best].first - at));
        FramePtr paired(av_frame_clone(window[best].second.get()));
        frame->pts = paired->pts = n;
        if (av_buffersrc_add_frame(sources[0], frame.get()) < 0 || av_buffersrc_add_frame(sources[1], paired.get()) < 0)
            break;
        for (AVFilterContext *sink : sinks)
            while (av_buffersink_get_frame(sink, result.get()) >= 0) av_frame_unref(result.get());
    }
    for (AVFilterContext *src : sources) Check(av_buffersrc_add_frame(src, nullptr), "end of the pairs");
    for (AVFilterContext *sink : sinks)
        while (av_buffersink_get_frame(sink, result.get()) >= 0) av_frame_unref(result.get());
    graph.reset(); // the filters write their figures as they close
    log.offset_ms = Median(offsets);
    av_log_set_callback(av_log_default_callback);
    av_log_set_level(level);
    Quality = nullptr;
    return log;
}

// The audio's bandwidth in Hz: the highest frequency whose power, averaged
// over the whole file (mono mix, 4096-point spectra), is within 30 dB of
// the mean power between 1 and 4 kHz. The inputs carry white noise up to
// half the sample rate, so this is where the encoder's low-pass cuts.
double MeasureBandwidth(const std::string &path)
{
    constexpr int kSize = 4096;
    AVTXContext *tx = nullptr;
    av_tx_fn transform = nullptr;
    const float scale = 1.0f;
    if (av_tx_init(&tx, &transform, AV_TX_FLOAT_RDFT, 0, kSize, &scale, 0) < 0) return NAN;
    std::vector<float> window(kSize);
    // The transform's vector code wants its buffers aligned as av_malloc
    // aligns them.
    const std::unique_ptr<float, decltype(&av_free)> input(static_cast<float *>(av_malloc((kSize + 2) * sizeof(float))),
                                                           av_free);
    const std::unique_ptr<AVComplexFloat, decltype(&av_free)> spectrum(
        static_cast<AVComplexFloat *>(av_malloc((kSize / 2 + 1) * sizeof(AVComplexFloat))), av_free);
    std::vector<double> power(kSize / 2 + 1, 0.0);
    for (int i = 0; i < kSize; i++) window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / kSize));
    std::vector<float> pending;
    int rate = 0;
    const bool ok = DrainGraph("amovie=" + GraphPath(path) + ",aformat=sample_fmts=flt:channel_layouts=mono",
                               [&](int, AVFrame *frame) {
                                   rate = frame->sample_rate;
                                   const float *samples = reinterpret_cast<const float *>(frame->data[0]);
                                   pending.insert(pending.end(), samples, samples + frame->nb_samples);
                                   size_t at = 0;
                                   for (; at + kSize <= pending.size(); at += kSize) {
                                       for (int i = 0; i < kSize; i++) input.get()[i] = pending[at + i] * window[i];
                                       transform(tx, spectrum.get(), input.get(), sizeof(float));
                                       for (int i = 0; i <= kSize / 2; i++) {
                                           const AVComplexFloat c = spectrum.get()[i];
                                           power[i] += c.re * c.re + c.im * c.im;
                                       }
                                   }
                                   pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
                               });
    av_tx_uninit(&tx);
    if (!ok || rate == 0) return NAN;
    const double bin = static_cast<double>(rate) / kSize;
    double reference = 0;
    int count = 0;
    for (int i = static_cast<int>(1000 / bin); i <= static_cast<int>(4000 / bin); i++, count++) reference += power[i];
    reference /= count;
    for (int i = kSize / 2; i > 0; i--)
        if (power[i] >= reference / 1000) return i * bin;
    return 0;
}

// Decoded sound as interleaved stereo float at 44100 Hz.
std::vector<float> DecodeStereo(const std::string &path)
{
    std::vector<float> samples;
    DrainGraph("amovie=" + GraphPath(path) +
                   ",aformat=sample_fmts=flt:channel_layouts=stereo:sample_rates=" + std::to_string(kSampleRate),
               [&](int, AVFrame *frame) {
                   const float *data = reinterpret_cast<const float *>(frame->data[0]);
                   samples.insert(samples.end(), data, data + 2 * frame->nb_samples);
               });
    return samples;
}

// How audible the coding noise is, by a plain noise-to-mask measure: both
// files decoded, the result aligned on the source (the lag of highest
// correlation within 0.1 s), then for each channel and each 2048-sample
// Hann-windowed block the energy of the source and of the difference in
// third-octave bands from 50 Hz to 16 kHz. A band's mask is the source's
// energy spread over its neighbours (10 dB a band upwards, 25 dB a band
// downwards) and lowered by 10 dB; blocks quieter than 60 dB below full
// scale are left out. Returns the mean noise-to-mask ratio in dB and the
// share of bands whose noise stands above its mask (where it may be heard).
// No model of the ear's absolute threshold or of tonality: a figure to
// compare encoders on the same input, not a listening score.
struct AudioNoise {
    double mean_db = NAN, audible_share = NAN;
};

AudioNoise MeasureAudioNoise(const std::string &source, const std::string &encoded)
{
    constexpr int kSize = 2048;
    const std::vector<float> a = DecodeStereo(source), b = DecodeStereo(encoded);
    AudioNoise result;
    const long frames = static_cast<long>(std::min(a.size(), b.size()) / 2);
    const long probe = std::min<long>(frames, 5L * kSampleRate);
    constexpr long kMaxLag = kSampleRate / 10;
    if (probe <= 2 * kMaxLag + kSize) return result;
    long lag = 0; // b[i + lag] matches a[i]
    double best = -INFINITY;
    for (long l = -kMaxLag; l <= kMaxLag; l++) {
        double sum = 0;
        for (long i = kMaxLag; i < probe - kMaxLag; i += 3) sum += a[2 * i] * b[2 * (i + l)];
        if (sum > best) best = sum, lag = l;
    }
    AVTXContext *tx = nullptr;
    av_tx_fn transform = nullptr;
    const float scale = 1.0f;
    if (av_tx_init(&tx, &transform, AV_TX_FLOAT_RDFT, 0, kSize, &scale, 0) < 0) return result;
    const std::unique_ptr<float, decltype(&av_free)> input(static_cast<float *>(av_malloc((kSize + 2) * sizeof(float))),
                                                           av_free);
    const std::unique_ptr<AVComplexFloat, decltype(&av_free)> spectrum(
        static_cast<AVComplexFloat *>(av_malloc((kSize / 2 + 1) * sizeof(AVComplexFloat))), av_free);
    std::vector<float> window(kSize);
    for (int i = 0; i < kSize; i++) window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / kSize));
    std::vector<int> edges; // band edges in bins
    const double bin = static_cast<double>(kSampleRate) / kSize;
    for (double f = 50; f < 16000; f *= std::pow(2.0, 1.0 / 3)) edges.push_back(static_cast<int>(f / bin));
    edges.push_back(static_cast<int>(16000 / bin));
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    const auto band_energies = [&](const auto &sample, long at, int channel, std::vector<double> &out) {
        for (int i = 0; i < kSize; i++) input.get()[i] = sample(at + i, channel) * window[i];
        transform(tx, spectrum.get(), input.get(), sizeof(float));
        out.assign(edges.size() - 1, 0.0);
        for (size_t k = 0; k + 1 < edges.size(); k++)
            for (int i = edges[k]; i < edges[k + 1]; i++) {
                const AVComplexFloat c = spectrum.get()[i];
                out[k] += c.re * c.re + c.im * c.im;
            }
    };
    const auto signal = [&](long i, int c) { return a[2 * i + c]; };
    const auto noise = [&](long i, int c) { return b[2 * (i + lag) + c] - a[2 * i + c]; };
    const long first = std::max<long>(0, -lag), last = std::min<long>(frames, frames - lag) - kSize;
    double sum_db = 0;
    long bands = 0, audible = 0;
    std::vector<double> s, n;
    // Full scale: a sine of amplitude 1 through the window, in one bin.
    const double full = std::pow(kSize / 4.0, 2);
    for (long at = first; at <= last; at += kSize / 2)
        for (int c = 0; c < 2; c++) {
            band_energies(signal, at, c, s);
            band_energies(noise, at, c, n);
            double total = 0;
            for (double e : s) total += e;
            if (total < full * 1e-6) continue;
            for (size_t k = 0; k < s.size(); k++) {
                double mask = 0;
                for (size_t j = 0; j < s.size(); j++) {
                    const double step = static_cast<double>(k) - static_cast<double>(j);
                    mask += s[j] * std::pow(10.0, -(step >= 0 ? 1.0 : 2.5) * std::fabs(step));
                }
                const double db = 10 * std::log10(std::max(n[k], 1e-20) / (mask * 0.1));
                sum_db += db;
                bands++;
                if (db > 0) audible++;
            }
        }
    av_tx_uninit(&tx);
    if (bands > 0) {
        result.mean_db = sum_db / static_cast<double>(bands);
        result.audible_share = static_cast<double>(audible) / static_cast<double>(bands);
    }
    return result;
}

// Runs this program with verb and its operands in a child and returns what
// it printed, without the line end. A measurement decodes whole files: in
// this process it would raise the peak resident size that every child
// spawned afterwards starts from (a new process keeps its parent's peak
// until it has run past it), and so the peers' peak figures.
std::string MeasureInChild(const std::vector<std::string> &verb)
{
    std::vector<std::string> storage = {"/proc/self/exe"};
    storage.insert(storage.end(), verb.begin(), verb.end());
    std::vector<char *> argv;
    for (std::string &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; spawned == 0 && (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(pipe_ends[0]);
    if (spawned == 0) waitpid(child, nullptr, 0);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

int ProcessorCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    return CPU_COUNT(&set);
}

struct Peer {
    const char *name;
    std::function<std::vector<std::string>(const std::string &in, const std::string &out)> command;
};

// Velmora's own command line for a peer row: velmora-convert IN FOLDER NAME,
// replacing an earlier round's result.
Peer VelmoraPeer(const std::string &converter)
{
    return {"Velmora", [converter](const std::string &in, const std::string &out) {
                const fs::path target(out);
                return std::vector<std::string>{converter, "--overwrite", in, target.parent_path().string(),
                                                target.stem().string()};
            }};
}

// The video job: 480 wide (270 high for 16:9), 25 fps constant, x264
// preset medium at CRF 23, Main profile, AAC 128 kbit/s (the job's AAC
// default), index in front.
std::vector<Peer> VideoPeers(const std::string &converter)
{
    // The demuxer's queues hold 5 s each: x264's look-ahead keeps more than
    // the default second of video back, and the muxer waits for both.
    const std::string queue = "queue max-size-time=5000000000 max-size-buffers=0 max-size-bytes=0";
    return {
        VelmoraPeer(converter),
        {"GStreamer",
         [queue](const std::string &in, const std::string &out) {
             std::vector<std::string> c = {"gst-launch-1.0", "-q",        "filesrc", "location=" + in, "!", "qtdemux",
                                           "name=d",         "d.video_0", "!"};
             for (const std::string &piece :
                  {queue,
                   std::string("! avdec_h264 ! videoscale ! videorate ! "
                               "video/x-raw,width=480,height=270,framerate=25/1 ! "
                               "x264enc speed-preset=medium pass=qual quantizer=23 ! "
                               "video/x-h264,profile=main ! h264parse ! queue ! mp4mux faststart=true name=m ! "
                               "filesink location=" +
                               out + " d.audio_0 !"),
                   queue,
                   std::string("! avdec_aac ! audioconvert ! audioresample ! voaacenc bitrate=128000 ! "
                               "queue ! m.")}) {
                 size_t start = 0;
                 while (start < piece.size()) {
                     const size_t end = piece.find(' ', start);
                     const std::string word = piece.substr(start, end == std::string::npos ? end : end - start);
                     if (!word.empty()) c.push_back(word);
                     if (end == std::string::npos) break;
                     start = end + 1;
                 }
             }
             return c;
         }},
        {"HandBrakeCLI",
         [](const std::string &in, const std::string &out) {
             return std::vector<std::string>{"HandBrakeCLI",
                                             "-i",
                                             in,
                                             "-o",
                                             out,
                                             "-f",
                                             "av_mp4",
                                             "-O",
                                             "-e",
                                             "x264",
                                             "--encoder-preset",
                                             "medium",
                                             "--encoder-profile",
                                             "main",
                                             "-q",
                                             "23",
                                             "-w",
                                             "480",
                                             "-l",
                                             "270",
                                             "--crop",
                                             "0:0:0:0",
                                             "--non-anamorphic",
                                             "-r",
                                             "25",
                                             "--cfr",
                                             "-E",
                                             "av_aac",
                                             "-B",
                                             "128",
                                             "-6",
                                             "stereo"};
         }},
    };
}

// The audio job: AAC stereo 44100 Hz 96 kbit/s in M4A. HandBrakeCLI takes
// no input without video.
std::vector<Peer> AudioPeers(const std::string &converter)
{
    return {
        VelmoraPeer(converter),
        {"GStreamer",
         [](const std::string &in, const std::string &out) {
             return std::vector<std::string>{"gst-launch-1.0",
                                             "-q",
                                             "filesrc",
                                             "location=" + in,
                                             "!",
                                             "decodebin",
                                             "!",
                                             "audioconvert",
                                             "!",
                                             "audioresample",
                                             "!",
                                             "audio/x-raw,rate=44100,channels=2",
                                             "!",
                                             "voaacenc",
                                             "bitrate=96000",
                                             "!",
                                             "mp4mux",
                                             "faststart=true",
                                             "!",
                                             "filesink",
                                             "location=" + out};
         }},
    };
}

// One table's rows for the current processor set: each peer `rounds`
// times in turn (rotating which goes first), medians; the quality of each
// peer's first output; then Velmora's ratios to the best peer of each
// column. Rows start with `table` and a bar, for the script to gather.
void RunPeers(const char *table, const std::string &label, const std::string &input, const fs::path &folder,
              const std::vector<Peer> &peers, const char *extension, int rounds, bool video)
{
    const int cores = ProcessorCount();
    std::vector<std::vector<Figures>> figures(peers.size());
    std::vector<double> sizes(peers.size());
    std::vector<std::string> quality(peers.size());
    for (int r = 0; r < rounds; r++) {
        for (size_t k = 0; k < peers.size(); k++) {
            const size_t p = (k + static_cast<size_t>(r)) % peers.size();
            const std::string out = (folder / (std::string("peer_") + std::to_string(p) + extension)).string();
            fs::remove(out);
            figures[p].push_back(RunCommand(peers[p].command(input, out)));
            if (r > 0) continue;
            sizes[p] = static_cast<double>(fs::file_size(out));
            quality[p] = MeasureInChild(video ? std::vector<std::string>{"--quality", input, out}
                                              : std::vector<std::string>{"--audio-quality", input, out});
        }
    }
    double best_wall = INFINITY, best_cpu = INFINITY, best_peak = INFINITY;
    for (size_t p = 0; p < peers.size(); p++) {
        const double wall = MedianOf(figures[p], &Figures::wall), cpu = MedianOf(figures[p], &Figures::cpu),
                     peak = MedianOf(figures[p], &Figures::peak_mib);
        if (p > 0) {
            best_wall = std::min(best_wall, wall);
            best_cpu = std::min(best_cpu, cpu);
            best_peak = std::min(best_peak, peak);
        }
        std::printf("%s| %d | %s | %s | %.2f | %.2f | %.0f | %.0f | %s | %.0f%% |\n", table, cores, label.c_str(),
                    peers[p].name, wall, cpu, peak, sizes[p] / 1024, quality[p].c_str(), 100 * cpu / (wall * cores));
    }
    const double wall = MedianOf(figures[0], &Figures::wall), cpu = MedianOf(figures[0], &Figures::cpu),
                 peak = MedianOf(figures[0], &Figures::peak_mib);
    std::printf("%s| %d | %s | Velmora ÷ best peer | %.2f× | %.2f× | %.2f× | |%s |\n", table, cores, label.c_str(),
                wall / best_wall, cpu / best_cpu, peak / best_peak, " | |");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    // The coders' own summaries would drown the figures; the engine's verbs
    // set their level from their command line.
    av_log_set_level(AV_LOG_ERROR);
    if (argc == 3 && !std::strcmp(argv[1], "--make")) return MakeInput(argv[2], kWidth, kHeight, kSeconds);
    if (argc == 6 && !std::strcmp(argv[1], "--make")) {
        return MakeInput(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    }
    if (argc == 4 && !std::strcmp(argv[1], "--make-flac")) return MakeFlac(argv[2], std::atoi(argv[3]));
    if (argc == 4 && !std::strcmp(argv[1], "--make-music")) return MakeFlac(argv[2], std::atoi(argv[3]), true);
    if (argc == 3 && !std::strcmp(argv[1], "--bandwidth")) {
        std::printf("%.1f kHz\n", MeasureBandwidth(argv[2]) / 1000); // a table cell
        return 0;
    }
    if (argc == 4 && !std::strcmp(argv[1], "--audio-quality")) {
        const AudioNoise q = MeasureAudioNoise(argv[2], argv[3]);
        // The table's cells: bandwidth, mean noise-to-mask ratio, share of
        // bands above their mask.
        std::printf("%.1f kHz | %.1f dB | %.1f%%\n", MeasureBandwidth(argv[3]) / 1000, q.mean_db,
                    100 * q.audible_share);
        return 0;
    }
    if (argc == 4 && !std::strcmp(argv[1], "--quality")) {
        const QualityLog q = MeasureQuality(argv[2], argv[3]);
        // The table's cells: PSNR-Y, SSIM, picture offset.
        std::printf("%.2f dB | %.4f | %+.0f ms\n", q.psnr_y, q.ssim, q.offset_ms);
        return 0;
    }
    if (argc == 4) {
        const std::string verb = argv[1];
        EngineRunOptions serial;
        serial.pipelined = false;
        if (verb == "--engine") return RunEngine(EngineArguments(argv[2], argv[3]), false).code;
        if (verb == "--engine-serial") return RunEngine(EngineArguments(argv[2], argv[3]), serial).code;
        if (verb == "--audio") return RunEngine(EngineArguments(argv[2], argv[3], MediaKindAudio), false).code;
        if (verb == "--audio-serial") return RunEngine(EngineArguments(argv[2], argv[3], MediaKindAudio), serial).code;
        if (verb == "--job" || verb == "--job-serial") {
            JobParams params;
            params.InputPath = argv[2];
            params.OutputFolder = fs::path(argv[3]).parent_path().string();
            params.OutputBaseName = fs::path(argv[3]).stem().string();
            params.SegmentFrames = verb == "--job" ? 0 : -1;
            return RunConversionJob(params).Succeeded() ? 0 : 1;
        }
        if (verb == "--minimal") return RunMinimal(argv[2], argv[3], false);
        if (verb == "--minimal-breakdown") return RunMinimal(argv[2], argv[3], true);
        if (verb == "--breakdown") return RunBreakdown(argv[2], argv[3]);
    }

    std::vector<std::string> positional;
    std::string only = "mp4,m4a,sizes";
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--only") && i + 1 < argc) {
            only = argv[++i];
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (only == "all") only = "mp4,m4a,sizes,durations";
    const std::string converter =
        (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "cli" / "velmora-convert").string();
    const auto wanted = [&](const char *section) {
        return ("," + only + ",").find(std::string(",") + section + ",") != std::string::npos;
    };
    const int rounds = !positional.empty() ? std::max(1, std::atoi(positional[0].c_str())) : 3;
    const fs::path folder = positional.size() > 1
                                ? fs::path(positional[1])
                                : fs::read_symlink("/proc/self/exe").parent_path() / "bench_convert.d";
    fs::create_directories(folder);
    std::printf("inputs in %s; %ld processors\n", folder.c_str(), sysconf(_SC_NPROCESSORS_ONLN));

    if (wanted("peers")) {
        const std::string input =
            Input(folder, "input.mp4", [](const char *p) { return MakeInput(p, kWidth, kHeight, kSeconds); });
        RunPeers("V", "30 s 720p", input, folder, VideoPeers(converter), ".mp4", rounds, true);
    }
    if (wanted("peers-long")) {
        const std::string input =
            Input(folder, "input_720p_10min.mp4", [](const char *p) { return MakeInput(p, kWidth, kHeight, 600); });
        RunPeers("V", "10 min 720p", input, folder, VideoPeers(converter), ".mp4", rounds, true);
    }
    if (wanted("peers-m4a")) {
        const std::string input = Input(folder, "audio_10min.flac", [](const char *p) { return MakeFlac(p, 600); });
        RunPeers("A", "10 min FLAC", input, folder, AudioPeers(converter), ".m4a", rounds, false);
        const std::string music =
            Input(folder, "music_1min.flac", [](const char *p) { return MakeFlac(p, 60, true); });
        RunPeers("A", "1 min music", music, folder, AudioPeers(converter), ".m4a", rounds, false);
    }
    for (const char *section : {"segments", "segments-long"}) {
        if (!wanted(section)) continue;
        const bool longer = std::strcmp(section, "segments-long") == 0;
        const std::string input = longer ? Input(folder, "input_720p_10min.mp4",
                                                 [](const char *p) { return MakeInput(p, kWidth, kHeight, 600); })
                                         : Input(folder, "input.mp4", [](const char *p) {
                                               return MakeInput(p, kWidth, kHeight, kSeconds);
                                           });
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const auto job = [self](const char *verb) {
            return [self, verb](const std::string &in, const std::string &out) {
                return std::vector<std::string>{self, verb, in, out};
            };
        };
        RunPeers("V", longer ? "10 min 720p" : "30 s 720p", input, folder,
                 {{"Velmora segmented", job("--job")}, {"Velmora serial", job("--job-serial")}}, ".mp4", rounds, true);
    }
    if (wanted("mp4")) RunMp4(folder, rounds);
    if (wanted("m4a")) RunM4a(folder, rounds);
    if (wanted("sizes")) {
        RunScales(folder, "sizes",
                  {{"input_640x360.mp4", 640, 360, 10},
                   {"input_1280x720.mp4", 1280, 720, 10},
                   {"input_1920x1080.mp4", 1920, 1080, 10},
                   {"input_3840x2160.mp4", 3840, 2160, 10}});
    }
    if (wanted("durations")) {
        RunScales(folder, "durations",
                  {{"input.mp4", kWidth, kHeight, kSeconds}, {"input_720p_10min.mp4", kWidth, kHeight, 600}});
    }
    return 0;
}
