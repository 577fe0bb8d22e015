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
// Each run is a child process of its own, so that its wall time, CPU time
// (user + system) and peak resident size belong to it alone.
//
// Verbs that run one step alone, for timing from outside:
//   --make FILE [W H S]   write the 30-second 720p input (or W x H, S seconds)
//   --make-flac FILE S    write S seconds of the FLAC input
//   --engine IN OUT       the video job's engine run (--engine-serial: encoders on the run's thread)
//   --audio IN OUT        the audio job's engine run (--audio-serial: encoders on the run's thread)
//   --minimal IN OUT      the library-only pipeline (--minimal-breakdown: with its breakdown)
//   --breakdown IN OUT    the engine run with -benchmark_all, summed by stage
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
int MakeFlac(const char *path, int seconds)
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
    for (int64_t done = 0; done < static_cast<int64_t>(seconds) * kSampleRate;) {
        Check(av_frame_make_writable(sound.get()), "writable");
        int16_t *out = reinterpret_cast<int16_t *>(sound->data[0]);
        for (int i = 0; i < sound->nb_samples; i++) {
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
    if (argc == 4) {
        const std::string verb = argv[1];
        EngineRunOptions serial;
        serial.pipelined = false;
        if (verb == "--engine") return RunEngine(EngineArguments(argv[2], argv[3]), false).code;
        if (verb == "--engine-serial") return RunEngine(EngineArguments(argv[2], argv[3]), serial).code;
        if (verb == "--audio") return RunEngine(EngineArguments(argv[2], argv[3], MediaKindAudio), false).code;
        if (verb == "--audio-serial") return RunEngine(EngineArguments(argv[2], argv[3], MediaKindAudio), serial).code;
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
    const auto wanted = [&](const char *section) {
        return ("," + only + ",").find(std::string(",") + section + ",") != std::string::npos;
    };
    const int rounds = !positional.empty() ? std::max(1, std::atoi(positional[0].c_str())) : 3;
    const fs::path folder = positional.size() > 1
                                ? fs::path(positional[1])
                                : fs::read_symlink("/proc/self/exe").parent_path() / "bench_convert.d";
    fs::create_directories(folder);
    std::printf("inputs in %s; %ld processors\n", folder.c_str(), sysconf(_SC_NPROCESSORS_ONLN));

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
