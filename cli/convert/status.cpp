/*
 * Turns the outcome of one conversion into text for two readers and reads one of those forms back.
 * A person gets a line whose wording depends on the language; a program gets an untranslated
 * "status=" line, which ParseStatusLine takes apart again. Input and result paths in both lines
 * pass through Printable, so one outcome stays on one line. The failure messages and hints come
 * from the system's text catalogue, with paths and other values put in afterwards as raw bytes.
 */
#include "cli/convert/status.h"

#include <algorithm>

#include "job/job.h"
#include "texts/words.h"

namespace convert {

namespace {

// Shared by StatusLine and ParseStatusLine. The leading space is part of the key and ends the word
// before it.
constexpr const char *kPathKey = " path=";
constexpr const char *kReasonKey = " reason=";

} // namespace

bool ChineseTexts()
{
    return texts::Catalogue::System().chinese();
}

std::string StatusText(Status status, int kind, bool chinese)
{
    // Every kind but audio gets the video wording, also a kind that was never determined.
    const bool audio = kind == MediaKindAudio;
    switch (status) {
    case Status::Converted:
        return chinese ? (audio ? kStatusM4aDone : kStatusMp4Done) : "converted";
    case Status::Skipped:
        return chinese ? "已存在，跳过" : "skipped";
    case Status::Failed:
        return chinese ? (audio ? kStatusM4aFailed : kStatusMp4Failed) : "failed";
    case Status::Stopped:
        // The dialog's texts have no stopped one: its failure text.
        return chinese ? (audio ? kStatusM4aFailed : kStatusMp4Failed) : "stopped";
    case Status::NotMedia:
        return chinese ? kStatusUnrecognised : "not a media file";
    }
    return {};
}

// Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable. A backslash is not escaped, so
// the result is for showing and cannot be turned back with certainty.
std::string Printable(const std::string &text)
{
    std::string printable;
    printable.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            printable += c;
        } else if (c == '\n') {
            printable += "\\n";
        } else if (c == '\r') {
            printable += "\\r";
        } else if (c == '\t') {
            printable += "\\t";
        } else {
            static const char kHex[] = "0123456789abcdef";
            // The high four bits pick the first digit, the low four the second: byte 0x1b becomes
            // \x1b.
            printable += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 15];
        }
    }
    return printable;
}

std::string PersonLine(Status status, int kind, const std::string &input, const std::string &result, bool chinese)
{
    std::string line = StatusText(status, kind, chinese) + (chinese ? "：" : ": ") + Printable(input);
    if (!result.empty()) line += " -> " + Printable(result);
    return line;
}

// These words are what ReadStatusWord compares with, so they do not follow the language as
// StatusText does.
const char *StatusWord(Status status)
{
    switch (status) {
    case Status::Converted:
        return "converted";
    case Status::Skipped:
        return "skipped";
    case Status::Failed:
        return "failed";
    case Status::NotMedia:
        return "not-media";
    case Status::Stopped:
        return "stopped";
    }
    return "failed";
}

// Leaves `status` untouched when no word matches.
bool ReadStatusWord(const std::string &word, Status &status)
{
    for (Status s : {Status::Converted, Status::Skipped, Status::Failed, Status::NotMedia, Status::Stopped})
        if (word == StatusWord(s)) {
            status = s;
            return true;
        }
    return false;
}

std::string StatusLine(Status status, const std::string &path, JobFailure failure)
{
    return StatusLine(status, path, std::string(JobFailureToken(failure)));
}

std::string StatusLine(Status status, const std::string &path, const std::string &token)
{
    std::string line = std::string("status=") + StatusWord(status);
    // Reason and path exclude each other by status; a stopped input gets neither.
    if (!token.empty() && (status == Status::Failed || status == Status::NotMedia)) line += kReasonKey + token;
    if (status == Status::Converted || status == Status::Skipped) line += kPathKey + Printable(path);
    return line;
}

// On false, none of the outputs has been written. The path comes back in its Printable form, with
// escapes still in place.
bool ParseStatusLine(const std::string &line, Status &status, std::string &path, JobFailure *failure)
{
    if (line.rfind("status=", 0) != 0) return false;
    const size_t key = line.find(kPathKey);
    const size_t reason = line.find(kReasonKey);
    // npos is the largest size_t, so min picks whichever key is there. In "status=failed reason=x"
    // the reason key is at 13, and the word is the 6 characters from 7 on.
    const size_t end = std::min(key, reason);
    const std::string word = line.substr(7, end == std::string::npos ? std::string::npos : end - 7);
    if (!ReadStatusWord(word, status)) return false;
    path = key == std::string::npos ? std::string() : line.substr(key + std::string(kPathKey).size());
    JobFailure read = JobFailure::None;
    // A reason key after the path key is part of the file name, since the path runs to the end of
    // the line.
    if (reason != std::string::npos && reason < key) {
        const size_t start = reason + std::string(kReasonKey).size();
        ParseJobFailureToken(line.substr(start, key == std::string::npos ? std::string::npos : key - start), &read);
    }
    if (failure) *failure = read;
    return true;
}

namespace {

// Marks where the path and the detail go, replaced by their bytes as they
// are (a path need not be UTF-8).
const QString kPathMark = QStringLiteral("\u0001");
const QString kDetailMark = QStringLiteral("\u0002");

std::string Replaced(std::string text, char mark, const std::string &value)
{
    // The search goes on behind the inserted value, so a mark inside that value is not replaced by
    // the same call.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
        text.replace(at, 1, value);
    return text;
}

} // namespace

std::string FailureWords(JobFailure failure, const std::string &path, const std::string &detail)
{
    // An empty path or detail goes in as a null QString instead of a mark, which lets the text
    // differ when there is nothing to name.
    const QString text = texts::FailureText(failure, path.empty() ? QString() : kPathMark,
                                            detail.empty() ? QString() : kDetailMark,
                                            texts::Catalogue::System().translator());
    return Replaced(Replaced(text.toStdString(), '\x01', path), '\x02', detail);
}

std::string FolderInputHint()
{
    return texts::FolderInputHint(texts::Catalogue::System().translator()).toStdString();
}

std::string ExistingTargetHint()
{
    return texts::ExistingTargetHint(texts::Catalogue::System().translator()).toStdString();
}

// Fills %1 to %9 in a single pass, so a "%2" inside an inserted file name stays as it is. A number
// without a value is copied literally.
std::string Words(texts::ConvertMessage message, const std::vector<std::string> &values)
{
    const std::string text = texts::ConvertText(message, texts::Catalogue::System().translator()).toStdString();
    std::string words;
    words.reserve(text.size());
    for (size_t at = 0; at < text.size(); ++at) {
        const char next = at + 1 < text.size() ? text[at + 1] : '\0';
        if (text[at] == '%' && next >= '1' && next <= '9' && size_t(next - '1') < values.size()) {
            words += values[size_t(next - '1')];
            ++at;
        } else {
            words += text[at];
        }
    }
    return words;
}

} // namespace convert
