// Output metadata and chapters: what an output file inherits from its inputs
// by default (global metadata, each stream's metadata, the chapters), what
// the user maps or sets explicitly, and the chapter copy cut to the output's
// own start and length.
#include "engine/logging.h"
#include "engine/stages.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Clamps because a plain cast could turn a huge number into a valid index: with a 64-bit long,
// 4294967296 would become 0 and name the first file, while INT_MAX fails the range checks that
// follow.
int metadata_to_int(long v)
{
    return v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// Ends the run on an invalid specifier; otherwise > 0 when st matches.
bool metadata_stream_matches(AVFormatContext *fmt, AVStream *st, const char *selector)
{
    const int ret = avformat_match_stream_specifier(fmt, st, selector);
    if (ret < 0) {
        av_log(fmt, AV_LOG_ERROR, "Invalid stream specifier: %s.\n", selector);
        ExitEngine(1);
    }
    return ret > 0;
}

// Returns the address of the dictionary pointer, not the dictionary, because av_dict_copy may
// allocate or replace what is behind it. For 's' the result is null and CopyMetadata picks the
// streams itself; an index outside the chapter or program list ends the run.
AVDictionary **metadata_dictionary(const MetadataSpecifier &selector, AVFormatContext *fmt)
{
    switch (selector.type) {
    case 'g':
        return &fmt->metadata;
    case 'c':
        if (selector.index < 0 || static_cast<unsigned>(selector.index) >= fmt->nb_chapters) break;
        return &fmt->chapters[selector.index]->metadata;
    case 'p':
        if (selector.index < 0 || static_cast<unsigned>(selector.index) >= fmt->nb_programs) break;
        return &fmt->programs[selector.index]->metadata;
    default:
        return nullptr; // 's' is resolved stream by stream
    }
    av_log(nullptr, AV_LOG_FATAL, "Invalid %s index %d while processing metadata maps.\n",
           selector.type == 'c' ? "chapter" : "program", selector.index);
    ExitEngine(1);
}

// Records in o which kinds of metadata a -map_metadata entry takes over from
// the automatic copies. A negative input (has_input false) names only the
// output's side.
void metadata_mark_taken(FileOptions *o, const MetadataSpecifier &in, const MetadataSpecifier &out,
                         const char *output_spec, bool has_input)
{
    // Tested on the text, because an empty specifier parses without error into the defaults. With
    // a negative input it stands for all three kinds, while "s" switches off just the automatic
    // copy of the streams' metadata.
    const bool whole = !*output_spec;
    if (!has_input) {
        if (out.type == 'g' || whole) o->metadata_global_set = 1;
        if (out.type == 's' || whole) o->metadata_streams_set = 1;
        if (out.type == 'c' || whole) o->metadata_chapters_set = 1;
        return;
    }
    // One side is enough to mark a kind: mapping a stream's metadata to the global dictionary sets
    // both the global and the streams flag, so neither is filled automatically afterwards.
    if (in.type == 'g' || out.type == 'g') o->metadata_global_set = 1;
    if (in.type == 's' || out.type == 's') o->metadata_streams_set = 1;
    if (in.type == 'c' || out.type == 'c') o->metadata_chapters_set = 1;
}

// The input file index of a -map_metadata entry ("FILE[:SPEC]"); *specifier gets
// the text after the ':'. Ends the run on an index beyond the inputs.
int metadata_map_input(EngineRunState &run, const SpecValue &entry, const char **specifier)
{
    char *rest = nullptr;
    // For "1:s:0" the index is 1 and the specifier "s:0", which points into the option text. A
    // negative index passes the check below and means "no input" to the callers.
    const int file = metadata_to_int(strtol(entry.value.str, &rest, 0));
    if (file >= static_cast<int>(run.InputFiles.size())) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid input file index %d while processing metadata maps\n", file);
        ExitEngine(1);
    }
    *specifier = *rest ? rest + 1 : rest;
    return file;
}

// Applies one KEY=VALUE the user set explicitly to the matching streams, a chapter or the whole
// file. The writes use no flags, so they replace what the maps and automatic copies put there.
void metadata_apply_entry(EngineRunState &run, const SpecValue &entry, OutputFile *of)
{
    AVFormatContext *muxer = of->muxer.get();
    const char *text = entry.value.str;
    const char *eq = strchr(text, '=');
    if (!eq) {
        av_log(nullptr, AV_LOG_FATAL, "No '=' character in metadata string %s.\n", text);
        ExitEngine(1);
    }
    const std::string key(text, static_cast<size_t>(eq - text));
    std::string value(eq + 1);
    if (key == "creation_time" && value == "now") {
        const time_t now = time(nullptr);
        struct tm local;
        char formatted[256];
        if (localtime_r(&now, &local) && strftime(formatted, sizeof(formatted), "%Y-%m-%d %H:%M:%S", &local))
            value = formatted;
    }
    // An empty value removes the key.
    const char *set = value.empty() ? nullptr : value.c_str();

    const MetadataSpecifier selector = ParseMetadataSpecifier(entry.specifier);
    if (selector.type == 's') {
        for (unsigned j = 0; j < muxer->nb_streams; j++) {
            if (!metadata_stream_matches(muxer, muxer->streams[j], selector.stream_spec)) continue;
            av_dict_set(&muxer->streams[j]->metadata, key.c_str(), set, 0);
            if (key == "rotate") {
                // The muxer counts this file's streams from 0, the run's list counts those of all
                // outputs: with first_stream 3, muxer stream 1 is entry 4. The flag is set even
                // when an empty value removes the key.
                const size_t ost_index = static_cast<size_t>(of->first_stream) + j;
                if (ost_index < run.OutputStreams.size() && run.OutputStreams[ost_index])
                    run.OutputStreams[ost_index]->rotation_overridden = 1;
            }
        }
        return;
    }
    AVDictionary **target = nullptr;
    switch (selector.type) {
    case 'g':
        target = &muxer->metadata;
        break;
    case 'c':
        if (selector.index < 0 || static_cast<unsigned>(selector.index) >= muxer->nb_chapters) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid chapter index %d in metadata specifier.\n", selector.index);
            ExitEngine(1);
        }
        target = &muxer->chapters[selector.index]->metadata;
        break;
    default:
        av_log(nullptr, AV_LOG_FATAL, "Invalid metadata specifier %s.\n", entry.specifier);
        ExitEngine(1);
    }
    av_dict_set(target, key.c_str(), set, 0);
}

} // namespace

// Splits a specifier into a type letter and its argument: "s:a:1" gives type 's' with stream_spec
// "a:1", "c:2" gives type 'c' with index 2. stream_spec points into the text passed in, so that
// text must outlive the result. An unknown letter ends the run.
MetadataSpecifier ParseMetadataSpecifier(const char *text)
{
    MetadataSpecifier selector;
    if (!*text) return selector;
    selector.type = *text;
    const char *p = text + 1;
    switch (selector.type) {
    case 'g':
        break;
    case 's':
        if (*p && *p != ':') {
            av_log(nullptr, AV_LOG_FATAL, "Invalid metadata specifier %s.\n", p);
            ExitEngine(1);
        }
        selector.stream_spec = *p == ':' ? p + 1 : "";
        break;
    case 'c':
    case 'p':
        if (*p == ':') selector.index = metadata_to_int(strtol(p + 1, nullptr, 0));
        break;
    default:
        av_log(nullptr, AV_LOG_FATAL, "Invalid metadata type %c.\n", selector.type);
        ExitEngine(1);
    }
    return selector;
}

// Both copies below keep keys already present, so of two maps that supply the same key for one
// target the first wins. The result is always 0, as a bad specifier or index ends the run instead.
int CopyMetadata(const char *output_spec, const char *input_spec, AVFormatContext *muxer, AVFormatContext *demuxer,
                 FileOptions *o)
{
    const MetadataSpecifier in = ParseMetadataSpecifier(input_spec);
    const MetadataSpecifier out = ParseMetadataSpecifier(output_spec);
    metadata_mark_taken(o, in, out, output_spec, demuxer != nullptr);
    if (!demuxer) return 0; // a negative input only switches the automatic copies off

    AVDictionary **source = metadata_dictionary(in, demuxer);
    // An output chapter is looked up here, so the chapters must have been copied before a map can
    // name one.
    AVDictionary **target = metadata_dictionary(out, muxer);

    if (in.type == 's') {
        // Stops at the first match, so a single input stream supplies the metadata even when the
        // specifier fits several; the output loop below writes to each matching stream.
        for (unsigned i = 0; i < demuxer->nb_streams && !source; i++)
            if (metadata_stream_matches(demuxer, demuxer->streams[i], in.stream_spec))
                source = &demuxer->streams[i]->metadata;
        if (!source) {
            av_log(nullptr, AV_LOG_FATAL, "Stream specifier %s does not match  any streams.\n", in.stream_spec);
            ExitEngine(1);
        }
    }

    if (out.type == 's') {
        for (unsigned i = 0; i < muxer->nb_streams; i++)
            if (metadata_stream_matches(muxer, muxer->streams[i], out.stream_spec))
                av_dict_copy(&muxer->streams[i]->metadata, *source, AV_DICT_DONT_OVERWRITE);
    } else {
        av_dict_copy(target, *source, AV_DICT_DONT_OVERWRITE);
    }
    return 0;
}

// Appends the input's chapters, shifted to the output's start and cut to its length. With a start
// of 10 s, a limit of 20 s, timestamp_offset 0 and a time base of 1/1000, offset is 10000 and
// limit 20000: a chapter from 5000 to 15000 becomes 0 to 5000, one from 25000 to 40000 becomes
// 15000 to 20000.
int CopyChapters(InputFile *input, OutputFile *output, int copy_metadata)
{
    AVFormatContext *is = input->demuxer.get();
    AVFormatContext *os = output->muxer.get();
    if (!is->nb_chapters) return 0;

    // av_realloc_array keeps the old list on failure (the output keeps the
    // chapters it has and its count stays true).
    auto *grown = static_cast<AVChapter **>(
        av_realloc_array(os->chapters, static_cast<size_t>(is->nb_chapters) + os->nb_chapters, sizeof(AVChapter *)));
    if (!grown) return AVERROR(ENOMEM);
    os->chapters = grown;

    const int64_t start = output->output_start == AV_NOPTS_VALUE ? 0 : output->output_start;
    for (unsigned i = 0; i < is->nb_chapters; i++) {
        const AVChapter *in = is->chapters[i];
        const int64_t offset = av_rescale_q(start - input->timestamp_offset, AV_TIME_BASE_Q, in->time_base);
        // INT64_MAX means no limit and must not be rescaled: kept as it is, it makes the FFMIN
        // below leave the end alone.
        const int64_t limit = output->duration_limit == INT64_MAX
                                  ? INT64_MAX
                                  : av_rescale_q(output->duration_limit, AV_TIME_BASE_Q, in->time_base);

        if (in->end < offset) continue;
        // Ends the loop and not just this chapter, which relies on the input's chapters being in
        // order of their start.
        if (limit != INT64_MAX && in->start > limit + offset) break;

        auto *out = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
        if (!out) return AVERROR(ENOMEM);
        out->id = in->id;
        out->time_base = in->time_base;
        out->start = FFMAX(0, in->start - offset);
        out->end = FFMIN(limit, in->end - offset);
        if (copy_metadata) av_dict_copy(&out->metadata, in->metadata, 0);
        // The count goes up only with a filled slot, so an early ENOMEM return leaves a valid,
        // shorter list.
        os->chapters[os->nb_chapters++] = out;
    }
    return 0;
}

// The order of the steps decides who wins. Maps run before the automatic copies because both keep
// existing keys; explicit entries come last and overwrite. A title found in a map and in the first
// input, with "title=X" set explicitly, ends as X.
int ApplyOutputMetadata(EngineRunState &run, FileOptions *o, OutputFile *of)
{
    AVFormatContext *muxer = of->muxer.get();
    const int input_count = static_cast<int>(run.InputFiles.size());

    // What the maps take over decides what the automatic copies leave out,
    // the chapters' metadata included; the maps themselves are applied once
    // the chapters exist, so that an output chapter can be named.
    for (int i = 0; i < o->map_metadata.count; i++) {
        const SpecValue &entry = o->map_metadata.values[i];
        const char *input_spec = nullptr;
        const int file = metadata_map_input(run, entry, &input_spec);
        metadata_mark_taken(o, ParseMetadataSpecifier(input_spec), ParseMetadataSpecifier(entry.specifier),
                            entry.specifier, file >= 0);
    }

    int chapters_from = o->map_chapters;
    // INT_MAX means the user named no file; it is never below input_count, so it comes through
    // here to pick the first input with chapters. A negative number skips chapter copying, and so
    // does finding none.
    if (chapters_from >= input_count) {
        if (chapters_from != INT_MAX) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid input file index %d in chapter mapping.\n", chapters_from);
            ExitEngine(1);
        }
        chapters_from = -1;
        for (int i = 0; i < input_count; i++) {
            if (run.InputFiles[static_cast<size_t>(i)]->demuxer->nb_chapters) {
                chapters_from = i;
                break;
            }
        }
    }
    // The chapters are copied even when a map has claimed their metadata; then only their tags are
    // left out.
    if (chapters_from >= 0)
        CopyChapters(run.InputFiles[static_cast<size_t>(chapters_from)].get(), of, !o->metadata_chapters_set);

    for (int i = 0; i < o->map_metadata.count; i++) {
        const SpecValue &entry = o->map_metadata.values[i];
        const char *input_spec = nullptr;
        const int file = metadata_map_input(run, entry, &input_spec);
        CopyMetadata(entry.specifier, input_spec, muxer,
                     file >= 0 ? run.InputFiles[static_cast<size_t>(file)]->demuxer.get() : nullptr, o);
    }

    if (!o->metadata_global_set && input_count) {
        av_dict_copy(&muxer->metadata, run.InputFiles[0]->demuxer->metadata, AV_DICT_DONT_OVERWRITE);
        // The inherited duration describes the whole input, which no longer fits an output with a
        // limit; the creation time is dropped in either case.
        if (of->duration_limit != INT64_MAX) av_dict_set(&muxer->metadata, "duration", nullptr, 0);
        av_dict_set(&muxer->metadata, "creation_time", nullptr, 0);
    }

    if (!o->metadata_streams_set) {
        // Runs to the end of the list, so this file's streams must be the last ones in it when
        // this is called.
        for (size_t i = static_cast<size_t>(of->first_stream); i < run.OutputStreams.size(); i++) {
            OutputStream *ost = run.OutputStreams[i].get();
            if (!ost || ost->source_stream < 0) continue;
            const InputStream *ist = run.InputStreams[static_cast<size_t>(ost->source_stream)].get();
            av_dict_copy(&ost->stream->metadata, ist->stream->metadata, AV_DICT_DONT_OVERWRITE);
            if (!ost->stream_copy) {
                // Re-encoding makes the input's encoder tag untrue. The rotate tag goes when
                // autorotate is set, or the picture could be turned twice; stream copies keep
                // both.
                av_dict_set(&ost->stream->metadata, "encoder", nullptr, 0);
                if (ist->autorotate) av_dict_set(&ost->stream->metadata, "rotate", nullptr, 0);
            }
        }
    }

    for (int i = 0; i < o->metadata.count; i++) metadata_apply_entry(run, o->metadata.values[i], of);
    return 0;
}
