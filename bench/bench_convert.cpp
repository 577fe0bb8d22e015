// The video conversion against the same work done by the libraries alone.
//
//   bench_convert [ROUNDS] [FOLDER]
//
// Writes a 30-second 1280x720 30 fps H.264 input with stereo AAC audio into
// FOLDER (default: a new folder beside this program; removed at the end),
// then runs, in turn and ROUNDS times (default 3), each as a child process
// of its own so that its wall time, CPU time (user + system) and peak
// resident size belong to it alone:
//   engine   the engine on the converter's video argument vector (480 wide,
//            25 fps constant, H.264 Main, AAC), without the fast-start rewrite
//   minimal  a pipeline of this program's own: demux, decode, scale
//            (bicubic), drop to 25 fps, encode (libx264 Main and AAC with the
//            same settings and thread counts), mux
// and prints the median and the best of each, then one breakdown of each by
// stage (user CPU seconds; the engine's from its -benchmark_all points).
// Threaded coders run beside the stages, so a breakdown shows where the
// process's time went while a stage was running, not a strict division.
//
// Verbs that run one step alone, for timing from outside:
//   --make FILE           write the input
//   --engine IN OUT       the engine run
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
#include <map>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/libav.h"
#include "job/job.h"

extern char **environ;

namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 1280, kHeight = 720, kRate = 30, kSeconds = 30, kSampleRate = 44100;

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
        for (const auto &[name, value] : seconds) std::printf("  %s %.2f (%.0f%%)", name.c_str(), value, 100 * value / total);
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

// The input: a moving gradient whose level also follows the frame number,
// and a 440 Hz sine on both channels.
int MakeInput(const char *path)
{
    AVFormatContext *oc = nullptr;
    Check(avformat_alloc_output_context2(&oc, nullptr, "mp4", path), "output");
    const OutputFormatPtr owner(oc);
    AVStream *vst = nullptr, *ast = nullptr;
    DictionaryPtr vopts;
    av_dict_set(InOut(vopts), "preset", "ultrafast", 0);
    CodecContextPtr venc = OpenEncoder("libx264", oc, &vst, [](AVCodecContext *c) {
        c->width = kWidth;
        c->height = kHeight;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->time_base = AVRational{1, kRate};
        c->framerate = AVRational{kRate, 1};
        c->gop_size = kRate;
    }, InOut(vopts));
    CodecContextPtr aenc = OpenEncoder("aac", oc, &ast, [](AVCodecContext *c) {
        c->sample_rate = kSampleRate;
        c->sample_fmt = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_default(&c->ch_layout, 2);
        c->bit_rate = 128000;
        c->time_base = AVRational{1, kSampleRate};
    }, nullptr);
    Check(avio_open(&oc->pb, path, AVIO_FLAG_WRITE), path);
    Check(avformat_write_header(oc, nullptr), "header");

    FramePtr picture(av_frame_alloc());
    picture->width = kWidth;
    picture->height = kHeight;
    picture->format = AV_PIX_FMT_YUV420P;
    Check(av_frame_get_buffer(picture.get(), 0), "picture");
    FramePtr sound(av_frame_alloc());
    sound->nb_samples = aenc->frame_size;
    sound->format = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&sound->ch_layout, 2);
    Check(av_frame_get_buffer(sound.get(), 0), "sound");

    int64_t samples = 0;
    for (int i = 0; i < kRate * kSeconds; i++) {
        Check(av_frame_make_writable(picture.get()), "writable");
        for (int y = 0; y < kHeight; y++) {
            uint8_t *row = picture->data[0] + y * picture->linesize[0];
            for (int x = 0; x < kWidth; x++) row[x] = static_cast<uint8_t>(16 + ((x + y + 4 * i) & 127) + i % 64);
        }
        for (int p = 1; p < 3; p++) {
            for (int y = 0; y < kHeight / 2; y++) {
                std::memset(picture->data[p] + y * picture->linesize[p], 128 + ((y + i) & 31), kWidth / 2);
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

std::vector<std::string> EngineArguments(const char *in, const char *out)
{
    std::vector<std::string> args = JobArgumentVector(2, in, out);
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
    if (stage.rfind("decode", 0) == 0) stage = "decode";
    else if (stage.rfind("encode_video", 0) == 0 || stage == "flush") stage = "video encoder";
    else if (stage.rfind("encode_audio", 0) == 0) stage = "audio encoder";
    else if (stage.rfind("mux", 0) == 0) stage = "mux";
    else if (stage == "filter") stage = "filters";
    (*BenchSums)[stage] += us / 1e6;
}

int RunBreakdown(const char *in, const char *out)
{
    std::map<std::string, double> sums;
    BenchSums = &sums;
    av_log_set_callback(BenchLog);
    std::vector<std::string> args = EngineArguments(in, out);
    args.insert(args.begin() + 1, {"-benchmark_all"});
    // The bench lines are info messages: let them through to the callback.
    args.erase(std::find(args.begin(), args.end(), "-loglevel"), std::find(args.begin(), args.end(), "-loglevel") + 2);
    const double start = UserSeconds();
    const int code = RunEngine(args, false);
    const double total = UserSeconds() - start;
    av_log_set_callback(av_log_default_callback);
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
    CodecContextPtr venc = OpenEncoder("libx264", oc, &vst, [](AVCodecContext *c) {
        c->width = 480;
        c->height = out_height;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->sample_aspect_ratio = AVRational{1, 1};
        c->time_base = AVRational{1, 25};
        c->framerate = AVRational{25, 1};
    }, InOut(vopts));
    DictionaryPtr aopts;
    av_dict_set(InOut(aopts), "threads", "auto", 0);
    static AVCodecContext *audio_source;
    audio_source = adec;
    CodecContextPtr aenc = OpenEncoder("aac", oc, &ast, [](AVCodecContext *c) {
        c->sample_rate = audio_source->sample_rate;
        c->sample_fmt = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_copy(&c->ch_layout, &audio_source->ch_layout);
        c->bit_rate = 128000;
        c->time_base = AVRational{1, audio_source->sample_rate};
    }, InOut(aopts));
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
    const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                       usage.ru_stime.tv_usec / 1e6;
    return {wall, cpu, usage.ru_maxrss / 1024.0};
}

void Report(const char *name, std::vector<Figures> runs)
{
    auto median = [&](auto field) {
        std::vector<double> v;
        for (const Figures &f : runs) v.push_back(f.*field);
        std::sort(v.begin(), v.end());
        return std::make_pair(v[v.size() / 2], v.front());
    };
    const auto [wall, wall_best] = median(&Figures::wall);
    const auto [cpu, cpu_best] = median(&Figures::cpu);
    const auto [peak, peak_best] = median(&Figures::peak_mib);
    std::printf("%-8s wall %.2f s (best %.2f)  cpu %.2f s (best %.2f)  %.0f frames/s  peak %.1f MiB\n", name, wall,
                wall_best, cpu, cpu_best, 25.0 * kSeconds / wall, peak);
}

} // namespace

int main(int argc, char **argv)
{
    // The coders' own summaries would drown the figures; the engine's verbs
    // set their level from their command line.
    av_log_set_level(AV_LOG_ERROR);
    if (argc == 3 && !std::strcmp(argv[1], "--make")) return MakeInput(argv[2]);
    if (argc == 4 && !std::strcmp(argv[1], "--engine")) return RunEngine(EngineArguments(argv[2], argv[3]), false);
    if (argc == 4 && !std::strcmp(argv[1], "--minimal")) return RunMinimal(argv[2], argv[3], false);
    if (argc == 4 && !std::strcmp(argv[1], "--minimal-breakdown")) return RunMinimal(argv[2], argv[3], true);
    if (argc == 4 && !std::strcmp(argv[1], "--breakdown")) return RunBreakdown(argv[2], argv[3]);

    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::read_symlink("/proc/self/exe").parent_path() / "bench_convert.d";
    fs::create_directories(folder);
    const std::string input = (folder / "input.mp4").string();
    const std::string output = (folder / "output.mp4").string();
    if (MakeInput(input.c_str()) != 0) return 1;
    std::printf("input: %dx%d %d fps, %d s, stereo AAC; %d rounds\n", kWidth, kHeight, kRate, kSeconds, rounds);

    std::vector<Figures> engine, minimal;
    for (int r = 0; r < rounds; r++) {
        // Alternate which goes first, so that a drift of the machine's speed
        // does not favour one side.
        if (r % 2 == 0) {
            engine.push_back(RunChild("--engine", input, output));
            minimal.push_back(RunChild("--minimal", input, output));
        } else {
            minimal.push_back(RunChild("--minimal", input, output));
            engine.push_back(RunChild("--engine", input, output));
        }
    }
    Report("engine", engine);
    Report("minimal", minimal);
    std::fflush(stdout);
    RunChild("--breakdown", input, output);
    RunChild("--minimal-breakdown", input, output);
    std::error_code ignored;
    if (argc <= 2) fs::remove_all(folder, ignored);
    return 0;
}
