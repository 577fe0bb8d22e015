// The command line: SplitCommandLine, the option table and the parsing of
// option values (numbers, times, stream and metadata specifiers, -map and
// -map_channel, -map_metadata, -metadata) on arbitrary argument vectors.
//
// Input: the arguments separated by NUL bytes (entry 0, the program name,
// is added). Each input is one fresh engine run with one made-up input file
// (video, stereo audio, subtitles) already open, so that -map and friends
// have streams to match; every file group is applied, and every output
// group also gets its metadata as the output would. No file is opened: the
// options that read or write files by themselves are skipped.
#include "fuzz_common.h"

#include "engine/logging.h"
#include "engine/options.h"
#include "engine/run.h"
#include "engine/stages.h"

#include <climits>

extern "C" {
#include <libavutil/cpu.h>
}
#include <cstring>
#include <string>
#include <vector>

namespace {

// Null when an allocation fails ("-max_alloc" may have made every one fail).
AVFormatContext *MadeUpContext()
{
    AVFormatContext *context = avformat_alloc_context();
    if (!context) return nullptr;
    struct Kind {
        AVMediaType type;
        AVCodecID codec;
    };
    static const Kind kinds[] = {{AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264},
                                 {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC},
                                 {AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_SUBRIP}};
    for (const Kind &kind : kinds) {
        AVStream *st = avformat_new_stream(context, nullptr);
        if (!st) {
            avformat_free_context(context);
            return nullptr;
        }
        st->id = 0x100 + int(st->index);
        st->codecpar->codec_type = kind.type;
        st->codecpar->codec_id = kind.codec;
        if (kind.type == AVMEDIA_TYPE_AUDIO) {
            av_channel_layout_default(&st->codecpar->ch_layout, 2);
            st->codecpar->sample_rate = 44100;
        }
        av_dict_set(&st->metadata, "language", "eng", 0);
    }
    av_dict_set(&context->metadata, "title", "fuzz", 0);
    av_dict_set(&context->streams[1]->metadata, "title", "stereo", 0);
    return context;
}

void OpenMadeUpInput(EngineRunState &run)
{
    auto file = std::make_unique<InputFile>();
    file->demuxer.reset(MadeUpContext());
    if (!file->demuxer) std::abort();
    file->first_stream = int32_t(run.InputStreams.size());
    file->stream_count = int32_t(file->demuxer->nb_streams);
    for (unsigned i = 0; i < file->demuxer->nb_streams; i++) {
        auto stream = std::make_unique<InputStream>();
        stream->file_number = int32_t(run.InputFiles.size());
        stream->stream = file->demuxer->streams[i];
        run.InputStreams.push_back(std::move(stream));
    }
    run.InputFiles.push_back(std::move(file));
}

// Rows that open files or URLs when applied ("-progress" opens its URL for
// writing at once), list or print and end, or wait for input.
bool Skipped(const OptionEntry &entry)
{
    const OptionSpec *row = entry.optdef;
    if (row->flags & OPTF_EXIT) return true;
    static const char *const names[] = {"report", "progress", "fpre", "vpre", "apre", "spre", "filter_complex_script"};
    for (const char *name : names)
        if (std::strcmp(row->name, name) == 0) return true;
    return false;
}

bool AnySkipped(const OptionGroup &group)
{
    for (const OptionEntry &entry : group.entries)
        if (Skipped(entry)) return true;
    return false;
}

// One output file as the engine makes it, without a muxer format.
void ApplyOutputGroup(EngineRunState &run, FileOptions &options)
{
    auto file = std::make_unique<OutputFile>();
    file->muxer.reset(MadeUpContext());
    if (!file->muxer) return;
    file->first_stream = int32_t(run.OutputStreams.size());
    run.OutputFiles.push_back(std::move(file));
    ApplyOutputMetadata(run, &options, run.OutputFiles.back().get());
    // The per-stream values the output streams would look up.
    AVFormatContext *muxer = run.OutputFiles.back()->muxer.get();
    for (unsigned i = 0; i < muxer->nb_streams; i++) {
        if (const SpecValue *v = LookupPerStreamValue(options.tag, muxer, muxer->streams[i]))
            (void)ParseCodecTag(v->value.str);
        if (const SpecValue *v = LookupPerStreamValue(options.intra_matrix, muxer, muxer->streams[i])) {
            uint16_t matrix[64];
            ParseMatrix(matrix, v->value.str);
        }
    }
}

void Parse(EngineRunState &run, std::vector<char *> &vector)
{
    const int count = int(vector.size()) - 1;
    // The early scan opens the report file itself when asked to.
    if (LocateOption(count, vector.data(), "report") == 0) ScanEarlyOptions(run, count, vector.data());
    ParseContext context{};
    struct Release {
        EngineRunState &run;
        ParseContext &context;
        ~Release() { ReleaseParseContext(run, &context); }
    } release{run, context};
    if (SplitCommandLine(run, &context, count, vector.data()) < 0) return;
    if (AnySkipped(context.global_group)) return;
    for (const OptionGroupList &list : context.lists)
        for (const OptionGroup &group : list.groups)
            if (AnySkipped(group)) return;

    if (ApplyOptionGroup(run, nullptr, &context.global_group) < 0) return;
    for (int kind : {GROUP_INPUT, GROUP_OUTPUT}) {
        for (OptionGroup &group : context.lists[kind].groups) {
            FileOptions options;
            InitFileOptions(&options, &group);
            struct ReleaseOptions {
                FileOptions &options;
                ~ReleaseOptions() { ReleaseFileOptions(&options); }
            } releaseOptions{options};
            if (ApplyOptionGroup(run, &options, &group) < 0) return;
            if (kind == GROUP_OUTPUT) ApplyOutputGroup(run, options);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    unsetenv("VELMORA_REPORT");
    fuzz::QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Arguments: the program name, then the NUL-separated pieces.
    std::vector<std::string> args{"velmora-engine"};
    std::string current;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += char(data[i]);
        }
    }
    if (!current.empty()) args.push_back(current);
    if (args.size() > 64) return -1; // keeps the corpus to command lines people write
    std::vector<char *> vector;
    for (std::string &arg : args) vector.push_back(arg.data());
    vector.push_back(nullptr);

    // A record of its own for each input: nothing one input sets is seen by
    // the next.
    EngineRunState run;
    const LogSettings log = SaveLogSettings();
    OpenMadeUpInput(run);
    try {
        Parse(run, vector);
    } catch (const EngineExit &) {
        // The run ended as a run with this command line would.
    }
    RestoreLogSettings(log);
    av_log_set_level(AV_LOG_QUIET);
    av_max_alloc(INT_MAX);  // "-max_alloc"
    av_force_cpu_flags(-1); // "-cpuflags"
    return 0;
}
