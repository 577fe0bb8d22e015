// How velmora-convert names the outcome of an input: the status text a
// person reads (Chinese under a Chinese locale, as the dialog shows it;
// English otherwise) and the word a program reads in a --progress line.
#pragma once

#include <functional>
#include <string>

namespace convert {

enum class Status {
    Converted, // the result was written
    Skipped,   // --skip-existing: the result was there already
    Failed,    // the conversion failed (the reason goes to standard error)
    NotMedia,  // the input holds no audio or video this program can read
    Stopped,   // a stop signal ended the conversion
};

// Whether status texts are Chinese for this environment. The locale of
// messages is LC_ALL, else LC_MESSAGES, else LANG; unless it is C or POSIX,
// the languages of LANGUAGE (a colon-separated list) come before it. The
// first of them that is Chinese (zh) or English (en) decides; English when
// none does. `variable` reads an environment variable (null or empty: not
// set).
bool ChineseTexts(const std::function<const char *(const char *)> &variable);
// The same for this process's environment (read once).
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
std::string StatusLine(Status status, const std::string &path);
// Reads a StatusLine back; false when `line` is not one.
bool ParseStatusLine(const std::string &line, Status &status, std::string &path);

} // namespace convert
