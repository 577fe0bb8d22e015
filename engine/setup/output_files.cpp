// What a run does to the files it writes: it never writes over one of its
// inputs, and a run that fails takes away the regular files it created.
#include "common/errortext.h"
#include "engine/logging.h"
#include "engine/stages.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The local path a file name stands for, when the libraries would open it
// with their file protocol ("name", "./name", "file:name"); empty for pipes
// and other protocols.
std::string LocalPath(const char *name)
{
    if (!name || std::strcmp(name, "-") == 0) return {};
    const char *protocol = avio_find_protocol_name(name);
    if (!protocol || std::strcmp(protocol, "file") != 0) return {};
    if (std::strncmp(name, "file:", 5) == 0) name += 5;
    return name;
}

// stat of a regular file; false for anything else (missing, a device, a
// pipe, a folder).
bool StatRegular(const std::string &path, struct stat &status)
{
    return !path.empty() && stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool SameState(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

} // namespace

void RefuseOutputsOverInputs(EngineRunState &run, const OptionGroupList &outputs)
{
    for (size_t o = 0; o < outputs.groups.size(); o++) {
        struct stat output {};
        if (!StatRegular(LocalPath(outputs.groups[o].arg), output)) continue;
        for (size_t i = 0; i < run.InputFiles.size(); i++) {
            const InputFile *file = run.InputFiles[i].get();
            struct stat input {};
            if (!file || !file->demuxer || !StatRegular(LocalPath(file->demuxer->url), input)) continue;
            if (input.st_dev != output.st_dev || input.st_ino != output.st_ino) continue;
            LogFailure(EngineStage::OpenOutput, AVERROR(EEXIST), outputs.groups[o].arg, AV_LOG_FATAL,
                       "Output file #%zu '%s' is the same file as input file #%zu '%s'; an input is never "
                       "overwritten.",
                       o, outputs.groups[o].arg, i, file->demuxer->url);
            ExitEngine(1);
        }
    }
}

CreatedOutput NoteOutputBeforeWriting(EngineRunState &run, const char *file_name)
{
    CreatedOutput note;
    note.file_index = int32_t(run.OutputFiles.size()) - 1;
    note.path = LocalPath(file_name);
    struct stat status {};
    if (!note.path.empty() && stat(note.path.c_str(), &status) == 0) {
        note.existed = true;
        note.before = status;
    }
    return note;
}

void RecordCreatedOutput(EngineRunState &run, CreatedOutput note, bool opened)
{
    if (note.path.empty()) return;
    struct stat status {};
    if (opened) {
        // Opened for writing by the run itself: what is there now is the
        // run's file, unless the name leads to a pipe or a device.
        if (!StatRegular(note.path, status)) return;
        note.opened = true;
        note.after = status;
    } else if (note.existed && !S_ISREG(note.before.st_mode)) {
        return;
    }
    run.CreatedOutputs.push_back(std::move(note));
}

void MarkOutputFinished(EngineRunState &run, size_t file_index)
{
    for (CreatedOutput &note : run.CreatedOutputs) {
        if (note.file_index == int32_t(file_index)) note.finished = true;
    }
}

void RemoveFailedOutputs(EngineRunState &run, int code, bool stopped)
{
    if (code == 0) return;
    for (const CreatedOutput &note : run.CreatedOutputs) {
        // A stopped run whose file was finished (its trailer written) keeps
        // it: what it wrote up to the stop is a whole file.
        if (stopped && note.finished) continue;
        struct stat now {};
        if (!StatRegular(note.path, now)) continue;
        if (note.opened) {
            // The very file the run opened, not one put in its place since.
            if (now.st_dev != note.after.st_dev || now.st_ino != note.after.st_ino) continue;
        } else if (note.existed && SameState(now, note.before)) {
            // Written by the muxer itself (a single image): only a file the
            // run wrote or changed goes.
            continue;
        }
        if (unlink(note.path.c_str()) == 0) {
            av_log(nullptr, AV_LOG_INFO, "Removed the unfinished output '%s'.\n", note.path.c_str());
        } else {
            av_log(nullptr, AV_LOG_WARNING, "Could not remove the unfinished output '%s': %s\n", note.path.c_str(),
                   SystemErrorText(errno).c_str());
        }
    }
    run.CreatedOutputs.clear();
}
