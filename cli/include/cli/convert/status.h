// How velmora-convert names the outcome of an input: the status text a
// person reads (Chinese under a Chinese locale, as the dialog shows it;
// English otherwise), the words of a failure, and the words a program reads
// in a --progress line.
#pragma once

#include <string>

#include "job/failure.h"

namespace convert {

enum class Status {
    Converted, // the result was written
    Skipped,   // --skip-existing: the result was there already
    Failed,    // the conversion failed (the reason goes to standard error)
    NotMedia,  // the input holds no audio or video this program can read
    Stopped,   // a stop signal ended the conversion
};

// Whether status texts are Chinese for this environment: the language of
// the front ends' catalogue for the system locale (texts::UiLanguage).
bool ChineseTexts();

// The text printed for `status`; `kind` (a MediaKind) tells an audio
// result from a video one where the Chinese texts do. Empty for Skipped,
// whose line is the result's path alone.
std::string StatusText(Status status, int kind, bool chinese);

// The word of a --progress status line: "converted", "skipped", "failed",
// "not-media", "stopped".
const char *StatusWord(Status status);
bool ReadStatusWord(const std::string &word, Status &status);

// "status=converted path=/music/a.m4a": the path (the rest of the line)
// only when there is a result, i.e. Converted and Skipped.
// "status=failed reason=disk-full": after failed and not-media, the
// failure's token (JobFailureToken) when the failure is known.
std::string StatusLine(Status status, const std::string &path, JobFailure failure = JobFailure::None);
// Reads a StatusLine back; false when `line` is not one. `failure` (when
// given) gets the reason's code, None without one.
bool ParseStatusLine(const std::string &line, Status &status, std::string &path, JobFailure *failure = nullptr);

// A job's failure in the words of the user's language (the front ends'
// catalogue), with the path's and the detail's bytes as they are.
std::string FailureWords(JobFailure failure, const std::string &path, const std::string &detail);
// What to do about a result that exists already, in the same language.
std::string ExistingTargetHint();
// What to do about a folder given as an input (--tree), in the same language.
std::string FolderInputHint();

} // namespace convert
