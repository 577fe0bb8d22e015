/*
 * Turns an outcome into text for a person, in Chinese or English as the environment asks, and into
 * a one-line record for a program. The record is written and parsed with the same StatusWord table
 * and path key, so a change to either reaches both directions. The language is settled once per
 * process, and StatusText takes it as an argument.
 */
#include "cli/convert/status.h"

#include <cstdlib>

#include "job/job.h"

namespace convert {

namespace {

// "zh_CN.UTF-8@latin" -> "zh".
std::string LanguageOf(const std::string &name)
{
    // Without a separator the find gives npos and the whole name is kept: "zh" stays "zh".
    return name.substr(0, name.find_first_of("_.@"));
}

constexpr const char *kPathKey = " path=";

} // namespace

bool ChineseTexts(const std::function<const char *(const char *)> &variable)
{
    std::string locale;
    // The first non-empty variable wins, so LC_ALL=C gives English even when LANG is zh_CN.
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *value = variable(name);
        if (value && *value) {
            locale = value;
            break;
        }
    }
    if (locale.empty() || locale == "C" || locale.rfind("C.", 0) == 0 || locale == "POSIX") return false;
    std::string candidates;
    if (const char *languages = variable("LANGUAGE")) candidates = languages;
    // LANGUAGE "fr:zh_TW" with LANG "en_US" gives "fr:zh_TW:en_US": fr decides nothing, then zh
    // returns true before en is reached. With LANGUAGE unset, the empty first entry matches
    // neither language.
    candidates += ":" + locale;
    for (size_t start = 0, end; start < candidates.size(); start = end + 1) {
        end = candidates.find(':', start);
        if (end == std::string::npos) end = candidates.size();
        const std::string language = LanguageOf(candidates.substr(start, end - start));
        if (language == "zh") return true;
        if (language == "en") return false;
    }
    return false;
}

bool ChineseTexts()
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in our programs changes the environment.
    static const bool chinese = ChineseTexts([](const char *name) { return std::getenv(name); });
    return chinese;
}

std::string StatusText(Status status, int kind, bool chinese)
{
    const bool audio = kind == MediaKindAudio;
    switch (status) {
    case Status::Converted:
        return chinese ? (audio ? kStatusM4aDone : kStatusMp4Done) : "converted";
    case Status::Skipped:
        return {};
    case Status::Failed:
    // A person reads the same text for both; only StatusWord tells them apart.
    case Status::Stopped:
        return chinese ? (audio ? kStatusM4aFailed : kStatusMp4Failed) : "failed";
    case Status::NotMedia:
        return chinese ? kStatusUnrecognised : "not a media file";
    }
    return {};
}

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

bool ReadStatusWord(const std::string &word, Status &status)
{
    for (Status s : {Status::Converted, Status::Skipped, Status::Failed, Status::NotMedia, Status::Stopped})
        if (word == StatusWord(s)) {
            status = s;
            return true;
        }
    return false;
}

std::string StatusLine(Status status, const std::string &path)
{
    std::string line = std::string("status=") + StatusWord(status);
    if (status == Status::Converted || status == Status::Skipped) line += kPathKey + path;
    return line;
}

bool ParseStatusLine(const std::string &line, Status &status, std::string &path)
{
    if (line.rfind("status=", 0) != 0) return false;
    // No status word contains the key, so its first match ends the word even if the path repeats
    // it: "status=converted path=/a path=b" has key 16, a 9-character word and the path "/a
    // path=b".
    const size_t key = line.find(kPathKey);
    const std::string word = line.substr(7, key == std::string::npos ? std::string::npos : key - 7);
    if (!ReadStatusWord(word, status)) return false;
    path = key == std::string::npos ? std::string() : line.substr(key + std::string(kPathKey).size());
    return true;
}

} // namespace convert
