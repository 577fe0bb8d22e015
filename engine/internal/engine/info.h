// What the engine tells about itself: the banner, the version and build
// configuration, the help and the information listings, grouped by the
// source file that holds them.
#pragma once

#include <cstdint>

#include "engine/libav.h"
#include "engine/logging.h"

struct EngineRunState;
struct FileOptions;

// ===========================================================================
// info/banner.cpp: banner, -version, -buildconf, -L
// ===========================================================================

// PrintLibraryInfo flags.
enum : int {
    LIBINFO_INDENT = 1,  // indent each line by two spaces
    LIBINFO_VERSION = 2, // one version line per library
    LIBINFO_CONFIG = 4,  // warn about libraries whose configuration differs
    LIBINFO_LOADED = 8,  // only the libraries loaded already: none is loaded for it
};

// The configuration text the engine compares the libraries' against. The
// libraries are shared system libraries, not built with the engine, so this
// is libavutil's configuration as loaded: the check finds mixed builds.
const char *EngineConfiguration();
// Prints the banner at info level unless "-hide_banner" or "-version" is in
// the vector or the banner was hidden before.
void ShowBanner(EngineRunState &run, int count, char **vector);
void PrintLibraryInfo(int flags);
int ShowVersion(EngineRunState &run, FileOptions *target, const char *key, const char *arg);
int ShowBuildConfiguration(EngineRunState &run, FileOptions *target, const char *key, const char *arg);
int ShowLicence(EngineRunState &run, FileOptions *target, const char *key, const char *arg);

// ===========================================================================
// info/help.cpp: usage and "-h" with its topics
// ===========================================================================

// The short usage text (info level).
void ShowUsage();
// "-h"/"-?"/"-help"/"--help": topics "long", "full", "decoder=NAME",
// "encoder=NAME", "demuxer=NAME", "muxer=NAME", "filter=NAME".
int ShowHelp(EngineRunState &run, FileOptions *target, const char *key, const char *arg);
// Lists the table rows that carry every `required` flag, none of the
// `rejected` ones and, when `alternative` is not 0, at least one of those.
void ShowHelpOptions(const char *heading, uint32_t required, uint32_t rejected, uint32_t alternative);
// The libraries' options of a class and, depth first, of its child classes.
void ShowHelpChildren(const AVClass *option_class, int flags);

// ===========================================================================
// info/listings.cpp: the information listings (standard output)
// ===========================================================================

int ShowFormats(EngineRunState &run, FileOptions *target, const char *key, const char *arg);
int ShowDevices(EngineRunState &run, FileOptions *target, const char *key, const char *arg);
int ShowCodecs(EngineRunState &run, FileOptions *target, const char *key, const char *arg);
int ShowDecoders(EngineRunState &run, FileOptions *target, const char *key, const char *arg);
int ShowEncoders(EngineRunState &run, FileOptions *target, const char *key, const char *arg);
int ShowBitstreamFilters(EngineRunState &run, FileOptions *target, const char *key, const char *arg);
int ShowProtocols(EngineRunState &run, FileOptions *target, const char *key, const char *arg);
int ShowFilters(EngineRunState &run, FileOptions *target, const char *key, const char *arg);
int ShowPixelFormats(EngineRunState &run, FileOptions *target, const char *key, const char *arg);
int ShowLayouts(EngineRunState &run, FileOptions *target, const char *key, const char *arg);
int ShowSampleFormats(EngineRunState &run, FileOptions *target, const char *key, const char *arg);
int ShowColors(EngineRunState &run, FileOptions *target, const char *key, const char *arg);
int ShowHwAccels(EngineRunState &run, FileOptions *target, const char *key, const char *arg);
// arg: "DEVICE[,key=value[:key=value...]]" or null for every device.
int ShowSources(EngineRunState &run, FileOptions *target, const char *key, const char *arg);
int ShowSinks(EngineRunState &run, FileOptions *target, const char *key, const char *arg);
// The type letter of the listings: V, A, D, S, T or '?'.
char MediaTypeLetter(enum AVMediaType type);
