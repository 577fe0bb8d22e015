// How velmora-convert names the outcome of an input: the status text a
// person reads (Chinese under a Chinese locale, as the dialog shows it;
// English otherwise), the words of a failure, and the words a program reads
// in a --progress line.
#pragma once

#include <string>
#include <vector>

#include "job/failure.h"

namespace texts {
enum class ConvertMessage;
} // namespace texts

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
// result from a video one where the Chinese texts do.
std::string StatusText(Status status, int kind, bool chinese);

// A path (or any text) as one printable line: control characters as \n,
// \r, \t or \xHH; every other byte as it is.
std::string Printable(const std::string &text);

// The line a person reads about one input, its status text, the input and
// the result when there is one: "converted: in/a.wav -> out/a.m4a",
// "failed: in/b.mkv" (the Chinese texts end with a full-width colon).
// Paths printable (Printable).
std::string PersonLine(Status status, int kind, const std::string &input, const std::string &result, bool chinese);

// The word of a --progress status line: "converted", "skipped", "failed",
// "not-media", "stopped".
const char *StatusWord(Status status);
bool ReadStatusWord(const std::string &word, Status &status);

// "status=converted path=/music/a.m4a": the path (the rest of the line,
// printable) only when there is a result, i.e. Converted and Skipped.
// "status=failed reason=disk-full": after failed and not-media, the
// failure's token (JobFailureToken) when the failure is known.
std::string StatusLine(Status status, const std::string &path, JobFailure failure = JobFailure::None);
// The same with a reason's token of the batch's own ("name-taken",
// "outside-root", "crashed", "stalled"), for what no job decided.
std::string StatusLine(Status status, const std::string &path, const std::string &token);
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
// One of this program's own sentences in the same language, its %1, %2...
// replaced by the bytes of `values` as they are (a path need not be UTF-8).
std::string Words(texts::ConvertMessage message, const std::vector<std::string> &values = {});

} // namespace convert
