// The stage routines of an engine run, from opening the files to the final
// statistics, grouped by the source file that holds them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "engine/options.h"
#include "engine/records.h"
#include "engine/run.h"

// ===========================================================================
// setup/inputs.cpp: the file-opening driver and the opening of input files
// ===========================================================================

// Splits the vector, applies the global options, opens every input, prepares
// the complex graphs, opens every output and configures the complex graphs.
// 0, or a negative AVERROR after a fatal message ending in its text; most
// failures end the run directly (ExitEngine(1)).
int ParseAndOpenFiles(EngineRunState &run, int count, char **vector);
// Opens one file from its FileOptions and name: 0, or ends the run itself.
using OpenFileRoutine = int (*)(EngineRunState &run, FileOptions *o, const char *file_name);
// Opens the groups of one kind in command-line order with a fresh
// FileOptions each. kind is "input" or "output" (for messages). 0, or the
// first negative code after an error message.
int OpenFileGroups(EngineRunState &run, OptionGroupList *list, const char *kind, OpenFileRoutine open);
// Opens, probes and seeks one input and appends its InputFile and
// InputStreams. 0; every failure ends the run. An input named "-",
// "pipe:..." or "/dev/stdin" switches stdin_interaction off for good.
int OpenInputFile(EngineRunState &run, FileOptions *o, const char *file_name);
// One InputStream per stream of ic (file number InputFiles.size()); each
// starts discarded until an output or a graph takes it.
void AddInputStreams(EngineRunState &run, FileOptions *o, AVFormatContext *ic);
// The "-codec" decoder that applies to st (its id is written into st's
// codec parameters), else the libraries' decoder for st's codec id, or null.
const AVCodec *ChooseDecoder(FileOptions *o, AVFormatContext *ic, AVStream *st);
// The encoder or decoder called name, or the one for the codec descriptor
// of that name ("h264" finds a software H.264 encoder, libx264). Ends the run
// on an unknown name ("Unknown encoder 'x'") or a media type other than type.
const AVCodec *FindCodecByName(const char *name, enum AVMediaType type, bool encoder);
// Writes st's extradata to file_name, or, when file_name is empty, to the
// base name of st's "filename" tag in the working directory (a folder part
// of the tag is dropped). Asks before overwriting; failures end the run.
void DumpAttachment(EngineRunState &run, AVStream *st, const char *file_name);

// ===========================================================================
// setup/outputs.cpp: the opening of output files, stream selection, the
// overwrite check and the handlers of -map, -map_channel and -sdp_file
// ===========================================================================

// Creates the muxer and the file's streams (automatically or by -map),
// attachments, checks and opens the output I/O, and applies metadata.
// Appends one OutputFile. 0; every failure ends the run.
int OpenOutputFile(EngineRunState &run, FileOptions *o, const char *file_name);
// Returns when file_name may be written; ends the run (1) when it exists
// and may not be replaced (-n, no -stdin, a declined question, or end of
// input on a job run). The question goes straight to standard error.
void CheckOverwrite(EngineRunState &run, const char *file_name);
// The whole file as a new zero-terminated text (free with av_free), or null
// after the error "Error opening file %s.".
char *ReadWholeFile(const char *file_name);
// Creates the output stream of muxer oc fed by a complex graph output, and
// uses up the output's pending pad. Ends the run on stream copy or a simple
// filter given for the same stream.
void AttachGraphOutput(EngineRunState &run, FilterOutput *output, FileOptions *o, AVFormatContext *oc);
// Handlers of the table (target, key, argument): "map" and "map_channel"
// append to o's lists (needing the inputs open), "sdp_file" sets SdpFileName.
int ParseMapOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg);
int ParseMapChannelOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg);
int SdpFileOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg);

// ===========================================================================
// setup/output_files.cpp: inputs never overwritten, failed runs' files removed
// ===========================================================================

// Ends the run (fatal, 1) when an output names the same regular file as an
// opened input (same device and inode, however spelled). Run after the
// inputs are open and before any output is.
void RefuseOutputsOverInputs(EngineRunState &run, const OptionGroupList &outputs);
// What is at file_name (an output of the newest OutputFile) before the run
// writes there.
CreatedOutput NoteOutputBeforeWriting(EngineRunState &run, const char *file_name);
// Keeps note for the removal of a failed run's files: opened, the run has
// just opened it for writing (kept only when it is a regular file); else
// the muxer writes it itself. Pipes, devices and URLs are never kept.
void RecordCreatedOutput(EngineRunState &run, CreatedOutput note, bool opened);
// The trailer of output file file_index was written.
void MarkOutputFinished(EngineRunState &run, size_t file_index);
// After a run that ended with code (its files closed): unless code is 0,
// removes the files in run.CreatedOutputs that are still the run's, except
// finished ones when a stop request ended the run (stopped).
void RemoveFailedOutputs(EngineRunState &run, int code, bool stopped);

// ===========================================================================
// setup/output_streams.cpp: output stream configuration
// ===========================================================================

// The stream constructors. Each adds a muxer stream to oc and appends its
// OutputStream (file number OutputFiles.size() - 1), configured from the
// options in o that match the new stream: encoder or stream copy, encoder
// options (codec options of o's group, then -pre preset lines that never
// overwrite them), limits, bitstream filters, tag, quality, and the type's
// own settings. source is the feeding input stream's number, or -1 (graph
// output, attachment); a source is marked used (no longer discarded).
// Never null: every failure ends the run.
OutputStream *NewOutputStream(EngineRunState &run, FileOptions *o, AVFormatContext *oc, enum AVMediaType type,
                              int source);
// Video: -r, -aspect, -s, -pix_fmt ("+" = exact), matrices, -rc_override,
// -pass/-passlogfile, -force_key_frames, -force_fps, -top; filter_desc is
// -filter, the -filter_script file or "null".
OutputStream *NewVideoStream(EngineRunState &run, FileOptions *o, AVFormatContext *oc, int source);
// Audio: -ac (a channel count with unspecified order in ch_layout),
// -sample_fmt, -ar, -apad, -map_channel entries; filter_desc is -filter, the
// -filter_script file or "anull".
OutputStream *NewAudioStream(EngineRunState &run, FileOptions *o, AVFormatContext *oc, int source);
OutputStream *NewSubtitleStream(EngineRunState &run, FileOptions *o, AVFormatContext *oc, int source);
// Data and unknown streams can only be copied; anything else ends the run.
OutputStream *NewDataStream(EngineRunState &run, FileOptions *o, AVFormatContext *oc, int source);
OutputStream *NewUnknownStream(EngineRunState &run, FileOptions *o, AVFormatContext *oc, int source);
// Copied, and finished from the start (DONE_ENCODING): it carries no packets.
OutputStream *NewAttachmentStream(EngineRunState &run, FileOptions *o, AVFormatContext *oc, int source);
// Sets ost->encoder and the muxer stream's codec id from -codec ("copy" sets
// stream_copy; none: the muxer's default codec for the type and its encoder,
// null when the libraries have none).
void ChooseEncoder(FileOptions *o, AVFormatContext *oc, OutputStream *ost);
// Opens the first preset file that exists, into *s (close with avio_closep):
// in $VELMORA_ENCODER_PRESETS, $HOME/.velmora-encoder, then the program's
// "presets" folder, first "ENCODER-PRESET.encpreset" (when encoder_name is
// not null), then "PRESET.encpreset". 0, or a negative code.
int FindPresetFile(EngineRunState &run, const char *preset_name, const char *encoder_name, AVIOContext **s);
// The next line of s up to a line feed, a zero byte or the end of the file,
// without the line feed and without a carriage return before it.
std::string ReadPresetLine(AVIOContext *s);
// 64 comma-separated coefficients of text into destination; ends the run
// ("Syntax error in matrix ...") when there are fewer.
void ParseMatrix(uint16_t *destination, const char *text);

// ===========================================================================
// setup/metadata.cpp: output metadata and chapters
// ===========================================================================

// A metadata specifier: "g" (global, also the empty text), "s[:STREAMSPEC]",
// "c[:INDEX]" or "p[:INDEX]".
struct MetadataSpecifier {
    char type = 'g';
    int index = 0;                // chapter or program index ('c', 'p')
    const char *stream_spec = ""; // points into the parsed text ('s')
};
// Ends the run on an unknown type or an "s" not followed by ":".
MetadataSpecifier ParseMetadataSpecifier(const char *text);
// One -map_metadata entry: copies (without overwriting) the input's
// dictionary named by input_spec into the output's named by output_spec,
// and records in o which kinds the user took over. demuxer null (a negative
// input) only switches the automatic copies off. 0; bad indices end the run.
int CopyMetadata(const char *output_spec, const char *input_spec, AVFormatContext *oc, AVFormatContext *demuxer,
                 FileOptions *o);
// Appends input's chapters to output's muxer, shifted by the output's -ss
// (less the input's timestamp offset) and cut to its -t; with
// copy_metadata their metadata too. 0, or AVERROR(ENOMEM) (the output then
// keeps only the chapters it had).
int CopyChapters(InputFile *input, OutputFile *output, int copy_metadata);
// The last step of opening output file of: -map_metadata, chapters
// (-map_chapters, automatic by default), the automatic global and stream
// metadata, then -metadata entries. 0; every failure ends the run.
int ApplyOutputMetadata(EngineRunState &run, FileOptions *o, OutputFile *of);

// ===========================================================================
// core/init.cpp: transcode initialisation
// ===========================================================================

// Runs once per run before the loop: derives every output stream's codec
// parameters (copy: from the source; encoding: from its configured filter
// graph), opens the encoders then the decoders, sets up the bitstream
// filters, discards unused programs, writes the headers, prints the format
// dumps, the stream mapping and SDP, and raises TranscodeInitDone. 0, or a
// negative AVERROR after one error line; some failures end the run.
int TranscodeInit(EngineRunState &run);
// Opens ost's encoder (or applies its options to a copy) and fills the
// muxer stream's codec parameters and time base; error (error_size bytes)
// receives the text for the report. >= 0 on success.
int InitOutputStream(EngineRunState &run, OutputStream *ost, char *error, size_t error_size);
// Opens the decoder of InputStreams[ist_index] when it is decoded, and
// unsets its predicted timestamps. 0, or a negative code with error filled.
int InitInputStream(EngineRunState &run, int ist_index, char *error, size_t error_size);
// Writes the muxer stream's "encoder" tag unless one exists.
void SetEncoderTag(OutputFile *of, OutputStream *ost);
// Parses "-force_key_frames" times ("5,1,chapters-0.5") into
// ost->key_frame_times (avctx time base, ascending). Ends the run on a bad entry.
void ParseForcedKeyFrames(EngineRunState &run, const char *kf, OutputStream *ost, AVCodecContext *avctx);
// Writes the SDP of all "rtp" outputs to SdpFileName or standard output.
void PrintSdp(EngineRunState &run);
// Decoder get_format callback: the first software format offered.
enum AVPixelFormat ChooseSoftwarePixelFormat(AVCodecContext *s, const enum AVPixelFormat *formats);

// ===========================================================================
// core/loop.cpp: the scheduling loop and input reading
// ===========================================================================

// The transcode loop: TranscodeInit, steps until a reason to stop comes
// (run.StopReason: no input left, no output needs data, "q", a signal, the
// run's stop, a failed write, a step error), then drains decoders,
// encoders and bitstream filters and writes the trailers. 0 once the loop
// ran (a failed trailer or read error sets StoredReturnCode), else the
// initialisation's negative code.
int Transcode(EngineRunState &run);
// One step: 0 (progress or nothing to do now), AVERROR_EOF (no input left)
// or another negative code.
int TranscodeStep(EngineRunState &run);
// The unfinished output stream with the smallest muxed DTS (first in list
// order on ties); null when none, or when that one is blocked.
OutputStream *ChooseOutputStream(EngineRunState &run);
// 1 while an output stream still needs data. Closes every stream of a file
// one of whose streams reached its -frames limit; a file at its -fs size
// needs nothing more.
int NeedOutput(EngineRunState &run);
// The size the -fs limit is held against: the larger of the file's position
// and the bytes of every packet handed to its muxer.
uint64_t OutputFileSize(EngineRunState &run, const OutputFile &of);
// Pulls from graph; *best_ist receives the input to read next (or null).
int TranscodeFromFilter(EngineRunState &run, FilterGraph *graph, InputStream **best_ist);
// Reads and dispatches one packet of InputFiles[file_index] with its
// timestamps corrected. 0, AVERROR(EAGAIN) (waiting, or end of input
// reached) or a negative code. A read error other than end of input is
// logged and ends that input; it fails the run (StoredReturnCode 1) unless
// the data was merely cut off or invalid.
int ProcessInput(EngineRunState &run, int file_index);
// av_read_frame, or AVERROR(EAGAIN) while -re says the file is ahead.
int GetInputPacket(EngineRunState &run, InputFile *f, AVPacket *pkt);
// Clears would_block of every input file and blocked of every output stream.
void ResetEagain(EngineRunState &run);
// Marks ost DONE_ENCODING and applies -shortest to its file's limit.
void CloseOutputStream(EngineRunState &run, OutputStream *ost);
// Marks ost (and with -shortest every stream of its file) finished.
void FinishOutputStream(EngineRunState &run, OutputStream *ost);
// Warns once per stream index about a stream that appeared after opening.
void ReportNewStream(EngineRunState &run, int file_index, AVPacket *pkt);
// Console keys (q + - s h c C d D ?); AVERROR_EXIT on "q" or a signal, else 0.
int CheckKeyboard(EngineRunState &run, int64_t cur_time);

// ===========================================================================
// core/mux.cpp: packet writing and stream copy
// ===========================================================================

// Writes one packet of ost to muxer s: -frames limit, quality statistics,
// bitstream filters, timestamp repair, interleaved write. pkt is in the
// muxer stream's time base; its contents are always consumed (unreferenced),
// the AVPacket itself stays the caller's.
void WriteFrame(EngineRunState &run, AVFormatContext *s, AVPacket *pkt, OutputStream *ost);
// -shortest: writes the packets of of's streams that no other audio or
// video stream of of can still outlast (with all, every one), dropping
// those from the end of the shortest stream on. Called as streams end.
void ReleaseHeldPackets(EngineRunState &run, OutputFile &of, bool all);
// Sends the end of stream through ost's bitstream filters and writes what
// they still hold.
void FlushBitstreamFilters(EngineRunState &run, OutputStream *ost);
// Copies input packet pkt (not consumed) of ist to ost without decoding.
void DoStreamCopy(EngineRunState &run, InputStream *ist, OutputStream *ost, const AVPacket *pkt);
// Overflow-checked timestamp arithmetic: AV_NOPTS_VALUE in gives
// AV_NOPTS_VALUE out, and so does a result that does not fit.
int64_t TimestampAdd(int64_t a, int64_t b);
int64_t TimestampSub(int64_t a, int64_t b);
// limit + offset, saturated to INT64_MIN..INT64_MAX (limits and bounds).
int64_t LimitAdd(int64_t limit, int64_t offset);
// Timestamp texts of the -debug_ts lines: "%lld" or "NOPTS"; the time as
// "%.6g" seconds of ts in time base tb, or "NOPTS".
std::string TsText(int64_t ts);
std::string TimeText(int64_t ts, AVRational tb);

// ===========================================================================
// filters/filtergraph.cpp: simple and complex filter graphs, their binding
// to streams and their (re)configuration
// ===========================================================================

// A new simple graph record from ist to ost (not configured yet): one
// FilterInput appended to ist->filter_inputs, one FilterOutput that
// ost->filter_output points to. Never null: a failure ends the run.
FilterGraph *CreateSimpleGraph(EngineRunState &run, InputStream *ist, OutputStream *ost);
// For every complex graph: parses its description in a throw-away graph,
// binds each input pad to an input stream (BindGraphInput) and appends one
// FilterOutput per output pad with the pad as pending_pad (only its label is
// kept; filter_ctx is null). 0, or the first negative code.
int InitComplexGraphs(EngineRunState &run);
// Binds input pad `in` of complex graph fg to an input stream: a label
// "FILE[:SPEC]" names the file and a stream specifier, no label takes the
// first unused stream of the pad's type. The stream is marked decoded for
// a filter. Bad labels and unmatched pads end the run.
void BindGraphInput(EngineRunState &run, FilterGraph *fg, AVFilterInOut *in);
// Configures every graph that has no library graph yet (complex graphs
// once all outputs exist). 0, or the first negative code.
int ConfigureComplexGraphs(EngineRunState &run);
// (Re)builds fg's library graph from its text (the output stream's
// filter_desc for a simple graph), with a buffer source per input pad and
// a buffer sink per output pad and the helper filters between; replaces
// every source, sink and pad name. 0 or a negative code; the previous
// library graph is gone either way.
int ConfigureFilterGraph(EngineRunState &run, FilterGraph *fg);
// Name the pad's FilterInput/FilterOutput and build its source or sink side.
int ConfigureInputPad(EngineRunState &run, FilterGraph *fg, FilterInput *ifilter, AVFilterInOut *in);
int ConfigureOutputPad(EngineRunState &run, FilterGraph *fg, FilterOutput *ofilter, AVFilterInOut *out);
int ConfigureVideoInput(EngineRunState &run, FilterGraph *fg, FilterInput *ifilter, AVFilterInOut *in);
int ConfigureAudioInput(EngineRunState &run, FilterGraph *fg, FilterInput *ifilter, AVFilterInOut *in);
int ConfigureVideoOutput(EngineRunState &run, FilterGraph *fg, FilterOutput *ofilter, AVFilterInOut *out);
int ConfigureAudioOutput(EngineRunState &run, FilterGraph *fg, FilterOutput *ofilter, AVFilterInOut *out);
// Link a "trim"/"atrim" filter (start and duration in microseconds; no
// value / INT64_MAX: none) or a filter of kind filter_name behind
// *last_filter's pad *pad_index; the new filter becomes *last_filter with
// pad 0. InsertTrim inserts nothing without start and duration.
int InsertTrim(AVFilterContext **last_filter, int *pad_index, int64_t start, int64_t duration, const char *name);
int InsertFilter(AVFilterContext **last_filter, int *pad_index, const char *filter_name, const char *args);
// Sizes and allocates the sub2video canvas of a subtitle stream that feeds
// a video pad (RGB32). 0 or AVERROR(ENOMEM).
int PrepareSubtitleCanvas(EngineRunState &run, InputStream *ist);

// ===========================================================================
// filters/formats.cpp: the formats an output stream accepts from its graph
// ===========================================================================

// A channel layout as the filters' option parser reads it: a native mask as
// "0x%llx", anything else in the libraries' own description ("" when it has
// none).
std::string ChannelLayoutText(const AVChannelLayout &layout);
// The format of codec's list (the JPEG encoders' limited-range YUV formats
// only at unofficial compliance or below) that is target or, failing that,
// the best substitute (with a warning). target when codec is null or has no
// list.
AVPixelFormat ChoosePixelFormat(AVCodecContext *enc_ctx, const AVCodec *codec, AVPixelFormat target);
// Replaces enc_ctx->sample_fmt by codec's first format when codec does not
// support it (warning; an error line when a lossless encoder loses precision).
void ChooseSampleFormat(AVCodecContext *enc_ctx, const AVCodec *codec);
// The output side's format constraints as filter option values ("a|b|c"),
// or nullopt for none: the encoder context's own value first, else the
// encoder's supported list. AllowedPixelFormats also applies an encoder
// option "strict" to the context and, for "-pix_fmt +FMT", switches the
// graph's automatic conversions off.
std::optional<std::string> AllowedPixelFormats(OutputStream *ost);
std::optional<std::string> AllowedSampleFormats(OutputStream *ost);
std::optional<std::string> AllowedSampleRates(OutputStream *ost);
std::optional<std::string> AllowedChannelLayouts(OutputStream *ost);

// ===========================================================================
// core/decode.cpp: decoding and filter feeding
// ===========================================================================

// Decodes one packet of ist (pkt not consumed; null drains the decoder, one
// frame per call) and pushes the frames into ist's filter inputs, or, for a
// stream that is only copied, advances its predictions and hands pkt to
// stream copy. Returns 1 when the last decoder call produced output, 0
// otherwise (a drain call returning 0 sent the end of stream to the
// filters), -1 for a media type that cannot be decoded.
int ProcessInputPacket(EngineRunState &run, InputStream *ist, const AVPacket *pkt);
// The checks of a packet of ist from a file without timestamp
// discontinuities against what decoding predicted: a timestamp too far
// from it is dropped.
void DropImplausibleTimestamps(EngineRunState &run, InputStream *ist, AVPacket *pkt);
// One decoder call each. pkt with data: sent, then one frame taken; an
// empty pkt: drain requested, then one frame taken; null: one more frame of
// what was sent. Return the bytes consumed (whole packets, or 0 when the
// packet must be offered again) or a negative code; *got_output is 1 when
// a frame (subtitle) came out. Audio and video frames go to the filters;
// subtitles to sub2video and the subtitle encoders.
int DecodeAudio(EngineRunState &run, InputStream *ist, AVPacket *pkt, int *got_output);
int DecodeVideo(EngineRunState &run, InputStream *ist, AVPacket *pkt, int *got_output);
int DecodeSubtitles(EngineRunState &run, InputStream *ist, AVPacket *pkt, int *got_output);
// 1 when ist's decoder context has (or now has, guessed from the channel
// count up to guess_layout_max) a channel layout, else 0.
int GuessInputChannelLayout(InputStream *ist);
// 1 when ost is fed by ist, not finished, and ist's current_pts has reached
// the output file's -ss.
int CheckOutputConstraints(EngineRunState &run, InputStream *ist, OutputStream *ost);
// Sub2video: the canvas of a subtitle stream that feeds video filters.
// Times are in the subtitle stream's time base. Update redraws the canvas
// from sub (null: cleared) and pushes it; Heartbeat re-sends the canvases of
// ist's file when filters wait for them (pts in ist's time base); Flush
// clears the canvas and ends the stream's filter inputs.
void Sub2VideoUpdate(InputStream *ist, const AVSubtitle *sub);
void Sub2VideoHeartbeat(EngineRunState &run, InputStream *ist, int64_t pts);
void Sub2VideoFlush(InputStream *ist);
// Clears the canvas to transparent at its size. 0 or a negative code.
int Sub2VideoBlankFrame(InputStream *ist);
// Draws bitmap rectangle r onto an RGB32 canvas of w x h; other kinds and
// rectangles that do not fit are skipped with a warning.
void Sub2VideoCopyRect(uint8_t *dst, int dst_linesize, int w, int h, const AVSubtitleRect *r);
// Stamps the canvas with pts and pushes it (kept) into ist's filter inputs.
void Sub2VideoPush(InputStream *ist, int64_t pts);

// ===========================================================================
// core/encode.cpp: encoding and frame-rate control
// ===========================================================================

// Pulls every frame the graphs' buffer sinks hold (never making them filter)
// into the encoders; with flush set, a video sink at its end repeats its
// last frame as frame-rate control asks. 0, or AVERROR(ENOMEM).
int ReapFilters(EngineRunState &run, int flush);
// The same for one output stream; on_lane: called on its audio lane's
// thread, which alone decides when the stream ends.
int ReapOutput(EngineRunState &run, OutputStream *ost, int flush, bool on_lane);
// Encodes one video frame of ost for muxer s as often as frame-rate control
// decides (0: dropped). next_picture is in the encoder time base (pts
// rewritten per copy; it stays the caller's), or null at the end of the
// stream; sync_ipts is its exact time in encoder time-base units. Counts
// DupFrames and DropFrames.
void DoVideoOut(EngineRunState &run, AVFormatContext *s, OutputStream *ost, AVFrame *next_picture, double sync_ipts);
// Encodes one audio frame of ost (pts in the encoder time base, 1/sample
// rate; a missing pts continues the stream). The frame stays the caller's.
void DoAudioOut(EngineRunState &run, AVFormatContext *s, OutputStream *ost, AVFrame *frame);
// Encodes one decoded subtitle of ist for ost and writes it to muxer s (two
// packets for DVB subtitles: show, then clear); sub stays the caller's.
void DoSubtitleOut(EngineRunState &run, AVFormatContext *s, OutputStream *ost, InputStream *ist, AVSubtitle *sub);
// Drains every audio and video encoder and writes what they still hold.
void FlushEncoders(EngineRunState &run);
// 0 (and the stream is closed) when ost's next_out_pts has reached its
// file's -t limit, else 1.
int CheckRecordingTime(EngineRunState &run, OutputStream *ost);
// Whether a frame of ost at pts (encoder time base, ost's jump_shift
// already taken off) lies further from next_out_pts than any gap the input
// can hold (its declared duration, at least 10 s; 60 s when unknown; the
// first frame may lie anywhere under -copyts or -itsoffset): then
// the jump is logged once, added to ost's jump_shift and returned, so that
// the frame moves to next_out_pts; else 0. A broken timestamp thus never
// fills hours with copies of a frame nor drops the rest of a stream.
int64_t OutputTimestampJump(EngineRunState &run, OutputStream *ost, int64_t pts);

// ===========================================================================
// core/encoder_input.cpp: what the encoders read is what was written
// ===========================================================================

// Keeps ost's encoder, if libx264, off its routines that read memory it
// never wrote (those for AVX-512), unless the user chose its features.
void LeaveOutUndefinedReads(OutputStream *ost);

// Writes every byte between the end of each line of frame's picture and
// the start of the next line: each line's last pixel repeated (zeros for
// bit-packed formats). A frame shared with others is made the caller's own
// copy first. 0, or AVERROR(ENOMEM).
int DefineLinePadding(AVFrame *frame);

// ===========================================================================
// core/encoder_thread.cpp: encoders beside the scheduling loop
// ===========================================================================

// Decides once per stream whether ost's encoder runs on a thread of its own
// (a pipelined run, a video encoder or the frame-keeping audio encoder of a
// run without video and without -frames, no first-pass statistics or PSNR
// sums to read while it works, no -fs or -shortest limit) and starts that
// thread; true when it runs there.
bool UseEncoderThread(EngineRunState &run, OutputStream *ost);
// Queues a copy of frame (null: end of stream) for ost's encoder thread,
// with ost->frame_aspect for a video frame. Moves what the encoder gave for
// the frames queued before the last few (waiting for them) into
// packets[0, *count); at the end of the stream, everything it still held
// (unless a stop request comes first). 0, or the encoder's first error.
int EncodeOnThread(EngineRunState &run, OutputStream *ost, const AVFrame *frame, std::vector<PacketPtr> &packets,
                   size_t *count);
// Sets the debug flags of ost's encoder context on the thread that uses
// it: at once while the encoder runs on the loop's thread (or has not
// started), else handed to its own thread with the next frame, so that the
// context is never written while that thread encodes.
void SetEncoderDebug(OutputStream *ost, int32_t debug);

// ===========================================================================
// core/audio_lane.cpp: the audio chain beside the scheduling loop
// ===========================================================================

// The lane that decodes ist now; starts one once the chain is settled when
// ist may have one (a pipelined run; an audio stream decoded through a
// simple graph into the one audio encoder it feeds, in a file that encodes
// video too and has no -fs, -shortest, -frames or -t; no -debug_ts,
// -benchmark_all or -re). Null while the loop decodes ist.
AudioLane *AudioLaneFor(EngineRunState &run, InputStream *ist);
// Hands a copy of pkt (the loop's corrections made; check_prediction: the
// checks against the decoder's prediction are left to the lane) to the
// lane, first collecting the oldest tasks while too many are in flight.
// Collecting a task writes its packets and ends the run as the task did.
void SubmitToAudioLane(EngineRunState &run, AudioLane *lane, const AVPacket *pkt, bool check_prediction);
// Collects every task handed to the lane: then the loop may read and
// write the chain's state until it hands over the next packet.
void WaitForAudioLane(EngineRunState &run, AudioLane *lane);
// Ends ist's lane for good (after WaitForAudioLane); the loop decodes ist
// from then on. EndAudioLanes: every lane of the run.
void EndAudioLane(EngineRunState &run, InputStream *ist);
void EndAudioLanes(EngineRunState &run);
// On a lane's thread: the buffer its encoder calls fill, and where an
// encoded packet (moved out of pkt) waits for the loop.
std::vector<PacketPtr> &LaneEncodedPackets(OutputStream *ost);
void KeepLanePacket(OutputStream *ost, AVPacket *pkt);

// ===========================================================================
// core/progress.cpp: shared progress, status line, statistics
// ===========================================================================

// Sets run's progress (its handle's) to the scale 30000 and the position of
// the input stream a step is about to read.
void UpdateSharedProgress(EngineRunState &run, const InputStream *ist);
// The position of ist on the 0..30000 scale: decoded frames over the
// declared frame count, else decoded samples over the declared whole
// seconds times the sample rate, else the stream's time (current_dts) over
// its duration (or its file's). previous is returned when none is known.
int32_t SharedProgressPosition(EngineRunState &run, const InputStream *ist, int32_t previous);
// The status line (at most every 500 ms; always for the last report) and
// the "-progress" block; the last report also prints the final statistics
// and closes ProgressOutput. Times are av_gettime_relative microseconds.
void ReportProgress(EngineRunState &run, int is_last_report, int64_t timer_start, int64_t cur_time);
// Sizes per stream kind, muxing overhead, per-stream counts (verbose) and
// the warning about an empty output. total_size: the first output's bytes.
void PrintFinalStats(EngineRunState &run, int64_t total_size);
// One "-vstats" line for a packet of frame_size bytes just written for ost;
// opens VideoStatsFileName on first use (ends the run when it cannot).
void WriteVideoStats(EngineRunState &run, OutputStream *ost, int frame_size);
// Closes the "-vstats" file (the engine clean-up calls it).
void CloseVideoStats(EngineRunState &run);
// Opens the "-progress" destination ("-" is standard output) as
// ProgressOutput. 0, or the library's error after an error line.
int OpenProgressOutput(EngineRunState &run, const char *option, const char *arg);
// The table's handler of "-progress" (calls OpenProgressOutput).
int ProgressOption(EngineRunState &run, FileOptions *o, const char *key, const char *arg);
