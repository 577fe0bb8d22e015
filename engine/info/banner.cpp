// The banner, -version, -buildconf and -L: who we are and which libraries
// we run on.
#include "engine/devices.h"
#include "engine/filterlibrary.h"
#include "engine/info.h"
#include "engine/logging.h"
#include "engine/options.h"
#include "engine/run.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/version.h>
#include <libavdevice/version.h>
#include <libavfilter/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
#include <libswresample/version.h>
#include <libswscale/version.h>
}

namespace {

// Used once under the program's version line in a run's banner and twice in front of each
// -buildconf switch, so changing its width shifts both.
constexpr char BannerIndent[] = "  ";
// Starts with a space because banner_head logs the version without a newline and this text
// completes the same line.
constexpr char BannerNotice[] = " Copyright (c) the Velmora developers";
constexpr char BannerCompiler[] = "gcc " __VERSION__;

// One row of the library table. PrintLibraryInfo reads a row only through its function pointers,
// so a library that is loaded on demand can put wrappers here that load it first.
struct LibraryInfo {
    // Without the "lib" prefix: the version listing adds it, the configuration listing prints the
    // name as it is.
    const char *name;
    unsigned built_against; // the headers' version at build time
    unsigned (*version)();  // the version loaded at run time, 0: not loadable
    const char *(*configuration)();
    bool (*loaded)(); // whether it is loaded (null: linked, always)
};

// The device library is loaded on first use: showing its version is one.
unsigned DeviceVersion()
{
    // Zero when loading fails, which PrintLibraryInfo takes as "leave this library out" instead of
    // printing 0.0.0.
    return LoadDevices() ? Devices().version() : 0;
}

// If loading fails, this returns the engine's own configuration, so the comparison in
// PrintLibraryInfo finds no difference and a library that isn't there never raises a mismatch
// warning.
const char *DeviceConfiguration()
{
    return LoadDevices() ? Devices().configuration() : EngineConfiguration();
}

// In the order the banner lists them.
constexpr LibraryInfo Libraries[] = {
    {"avutil", LIBAVUTIL_VERSION_INT, avutil_version, avutil_configuration, nullptr},
    {"avcodec", LIBAVCODEC_VERSION_INT, avcodec_version, avcodec_configuration, nullptr},
    {"avformat", LIBAVFORMAT_VERSION_INT, avformat_version, avformat_configuration, nullptr},
    {"avdevice", LIBAVDEVICE_VERSION_INT, DeviceVersion, DeviceConfiguration, DevicesLoaded},
    {"avfilter", LIBAVFILTER_VERSION_INT, avfilter_version, avfilter_configuration, FiltersLoaded},
    {"swscale", LIBSWSCALE_VERSION_INT, swscale_version, swscale_configuration, nullptr},
    {"swresample", LIBSWRESAMPLE_VERSION_INT, swresample_version, swresample_configuration, nullptr},
};

void banner_head(const char *indent)
{
    // No newline here on purpose: the notice that follows ends the line.
    av_log(nullptr, AV_LOG_INFO, "%s version %s", EngineProgramName, VELMORA_VERSION);
    av_log(nullptr, AV_LOG_INFO, "%s\n", BannerNotice);
    av_log(nullptr, AV_LOG_INFO, "%sbuilt with %s\n", indent, BannerCompiler);
    av_log(nullptr, AV_LOG_INFO, "%sconfiguration: %s\n", indent, EngineConfiguration());
}

} // namespace

// libavutil's configure line stands for the whole build: the banner shows it, and the other
// libraries' lines are compared with it.
const char *EngineConfiguration()
{
    return avutil_configuration();
}

// Prints the configuration differences first, then the versions, each only if its flag is set.
// With LIBINFO_LOADED, a row whose loaded() says no is skipped before its other functions are
// called; without it, asking for the device library's version loads that library.
void PrintLibraryInfo(int flags)
{
    const char *indent = flags & LIBINFO_INDENT ? BannerIndent : "";
    if (flags & LIBINFO_CONFIG) {
        for (const LibraryInfo &lib : Libraries) {
            // This test has to stay ahead of configuration(), since DeviceConfiguration would load
            // the very library the flag wants left alone.
            if ((flags & LIBINFO_LOADED) && lib.loaded && !lib.loaded()) continue;
            const char *config = lib.configuration();
            // Only libraries configured differently are listed, so a matching set prints nothing
            // at all.
            if (std::strcmp(EngineConfiguration(), config) == 0) continue;
            // The flag lives in EngineLog, outside this call, so the warning is not repeated while
            // it stays set; the differing configurations are still listed each time.
            if (!EngineLog.ConfigMismatchWarned) {
                av_log(nullptr, AV_LOG_INFO, "%sWARNING: library configuration mismatch\n", indent);
                EngineLog.ConfigMismatchWarned = true;
            }
            av_log(nullptr, AV_LOG_INFO, "%s%-11s configuration: %s\n", indent, lib.name, config);
        }
    }
    if (flags & LIBINFO_VERSION) {
        for (const LibraryInfo &lib : Libraries) {
            if ((flags & LIBINFO_LOADED) && lib.loaded && !lib.loaded()) continue;
            const unsigned v = lib.version();
            if (v == 0) continue;
            // Build version on the left, running version on the right. Each is packed as major <<
            // 16 | minor << 8 | micro: 0x3B2564 gives 0x3B, 0x25 and 0x64, printed as 59. 37.100.
            av_log(nullptr, AV_LOG_INFO, "%slib%-11s %2u.%3u.%3u / %2u.%3u.%3u\n", indent, lib.name,
                   lib.built_against >> 16, (lib.built_against >> 8) & 0xFF, lib.built_against & 0xFF, v >> 16,
                   (v >> 8) & 0xFF, v & 0xFF);
        }
    }
}

void ShowBanner(EngineRunState &run, int count, char **vector)
{
    // With "version" on the command line ShowVersion prints the same head itself, so the banner
    // would only repeat it.
    if (run.Settings.BannerHidden || LocateOption(count, vector, "version")) return;
    // A run's banner loads no library for itself: the device and filter
    // libraries are listed once the run has needed them before (-version
    // and -buildconf list them all).
    banner_head(BannerIndent);
    PrintLibraryInfo(LIBINFO_INDENT | LIBINFO_CONFIG | LIBINFO_LOADED);
    PrintLibraryInfo(LIBINFO_INDENT | LIBINFO_VERSION | LIBINFO_LOADED);
}

int ShowVersion(EngineRunState &, FileOptions *, const char *, const char *)
{
    // Set before the first av_log call, so that the whole answer goes through the stdout callback.
    SetEngineLogCallback(StdoutLogCallback);
    banner_head("");
    PrintLibraryInfo(LIBINFO_VERSION);
    return 0;
}

int ShowBuildConfiguration(EngineRunState &, FileOptions *, const char *, const char *)
{
    SetEngineLogCallback(StdoutLogCallback);
    // One switch per line: split before every " --", but keep
    // "--pkg-config-flags=... pkg-config ..." style values whole.
    std::string text = EngineConfiguration();
    // Only the space is overwritten, so the text keeps its length. The search resumes at the same
    // position and still advances, because "~--" no longer matches " --".
    for (size_t at = 0; (at = text.find(" --", at)) != std::string::npos;) text[at] = '~';
    // Undoes the split after the word pkg-config, whose 10 letters put the mark at offset 10.
    // "--cc=gcc --pkg-config='pkg-config --static'" first becomes three pieces, then two again,
    // with " --static'" back in its value.
    for (size_t at = 0; (at = text.find("pkg-config~", at)) != std::string::npos;) text[at + 10] = ' ';

    av_log(nullptr, AV_LOG_INFO, "\n%sconfiguration:\n", BannerIndent);
    size_t start = 0;
    while (true) {
        const size_t end = text.find('~', start);
        const std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        av_log(nullptr, AV_LOG_INFO, "%s%s%s\n", BannerIndent, BannerIndent, piece.c_str());
        // Tested after printing, because the last piece has no mark behind it; a text without
        // marks is printed as one line.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return 0;
}

int ShowLicence(EngineRunState &, FileOptions *, const char *, const char *)
{
    // Written with printf, not av_log, so neither the log level nor the log callback affects it.
    // The program's name fills the three %s in the text.
    std::printf(
        "%s is free software; you can redistribute it and/or\n"
        "modify it under the terms of the GNU Lesser General Public\n"
        "License as published by the Free Software Foundation; either\n"
        "version 2.1 of the License, or (at your option) any later version.\n"
        "\n"
        "%s is distributed in the hope that it will be useful,\n"
        "but WITHOUT ANY WARRANTY; without even the implied warranty of\n"
        "MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.  See the GNU\n"
        "Lesser General Public License for more details.\n"
        "\n"
        "You should have received a copy of the GNU Lesser General Public\n"
        "License along with %s; if not, write to the Free Software\n"
        "Foundation, Inc., 51 Franklin Street, Fifth Floor, Boston, MA 02110-1301 USA\n",
        EngineProgramName, EngineProgramName, EngineProgramName);
    return 0;
}
