// Runs the engine's file-opening driver in-process and keeps the opened
// records for inspection: the run stops after ParseAndOpenFiles, before any
// transcoding. Standard input counts as closed (a job run, as in every run
// record no front door set up), so an overwrite question is answered by end
// of input.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/logging.h"
#include "engine/stages.h"
#include "support/log_capture.h"
#include "support/media.h"
#include "support/temp_folder.h"

namespace open_files {

// One opening run on a run record of its own. The records stay until the
// object goes away.
class OpenRun : public EngineRunState {
public:
    // args excludes the program name.
    explicit OpenRun(std::vector<std::string> args)
    {
        storage_.push_back("velmora-engine");
        for (std::string &a : args) storage_.push_back(std::move(a));
        for (std::string &s : storage_) vector_.push_back(s.data());
        vector_.push_back(nullptr);

        support::LogCapture capture(AV_LOG_VERBOSE);
        try {
            result = ParseAndOpenFiles(*this, int(storage_.size()), vector_.data());
        } catch (const EngineExit &exit) {
            ended = true;
            result = exit.code;
        }
        log = support::LogCapture::Text();
    }
    // The records go before the argument vector they may point into.
    ~OpenRun() { ReleaseEngineRecords(*this); }
    OpenRun(const OpenRun &) = delete;
    OpenRun &operator=(const OpenRun &) = delete;

    // True when the driver returned 0 without ending the run.
    bool Opened() const { return !ended && result == 0; }
    bool Logged(const std::string &text) const { return log.find(text) != std::string::npos; }

    // The output streams as "TYPE<FILE:STREAM=ENCODER" separated by blanks:
    // TYPE v/a/s/d/t, FILE:STREAM the source input stream ("-" without one),
    // ENCODER the encoder's name or "copy".
    std::string Layout() const
    {
        std::string out;
        for (const auto &ost : OutputStreams) {
            if (!out.empty()) out += ' ';
            out += MediaTypeChar(ost->stream->codecpar->codec_type);
            out += '<';
            if (ost->source_stream >= 0) {
                const InputStream &ist = *InputStreams[ost->source_stream];
                out += std::to_string(ist.file_number) + ":" + std::to_string(ist.stream->index);
            } else {
                out += '-';
            }
            out += '=';
            out += ost->stream_copy ? "copy" : (ost->encoder ? ost->encoder->name : "none");
        }
        return out;
    }

    static char MediaTypeChar(AVMediaType type)
    {
        switch (type) {
        case AVMEDIA_TYPE_VIDEO:
            return 'v';
        case AVMEDIA_TYPE_AUDIO:
            return 'a';
        case AVMEDIA_TYPE_SUBTITLE:
            return 's';
        case AVMEDIA_TYPE_DATA:
            return 'd';
        case AVMEDIA_TYPE_ATTACHMENT:
            return 't';
        default:
            return '?';
        }
    }

    int result = 0;
    bool ended = false;
    std::string log;

private:
    std::vector<std::string> storage_;
    std::vector<char *> vector_;
};

// A fresh folder for the outputs of one test, removed afterwards.
using TempFolder = support::TempFolder;

// The program's own argument vectors (without the program name).
inline std::vector<std::string> VideoVector(const std::string &in, const std::string &out)
{
    return {"-i",      in,     "-acodec",    "aac",  "-strict",  "-2",      "-vf", "scale=480:-2", "-r", "25",
            "-vcodec", "h264", "-profile:v", "main", "-pix_fmt", "yuv420p", out};
}
inline std::vector<std::string> AudioVector(const std::string &in, const std::string &out)
{
    return {"-i", in, "-acodec", "aac", "-strict", "-2", "-ac", "2", "-ar", "44100", "-ab", "96000", out};
}

} // namespace open_files
