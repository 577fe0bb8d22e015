// The codec parameters of the output streams, which TranscodeInit derives
// before it opens any coder (core/stream_parameters.cpp).
#pragma once

#include "engine/stages.h"

// The context ost's parameters go into, the encoder's or (for a copy) the
// target's: ost.encoder_ctx, made bare when the record was built without
// one (attachments made by hand). Ends the run when it cannot be made.
AVCodecContext *TargetContext(OutputStream &ost);

// Stream copy: the target context takes the source's codec parameters,
// side data and a time base chosen for the output muxer. 0, or a negative
// code (extradata too large, no memory); a copy without a source codec
// context or with -vol ends the run.
int InitStreamCopyParameters(EngineRunState &run, OutputFile &of, OutputStream &ost, InputStream &ist);

// Encoded stream: finds the encoder, sets the "encoder" tag, configures a
// simple graph when none feeds the stream, and takes the parameters its
// graph's sink delivers (frame rate, time base, picture or samples, forced
// key frames). 0, or a negative code with `error` filled, or empty when the
// failure was logged already (a bad key frame expression).
int InitEncodedParameters(EngineRunState &run, OutputFile &of, OutputStream &ost, InputStream *ist, char *error,
                          size_t error_size);
