#include "job/mediatypes.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace {

constexpr MediaFileType kTypes[] = {
    {"mp4", MediaFileCategory::Video},  {"m4v", MediaFileCategory::Video},  {"mov", MediaFileCategory::Video},
    {"qt", MediaFileCategory::Video},   {"mkv", MediaFileCategory::Video},  {"mk3d", MediaFileCategory::Video},
    {"webm", MediaFileCategory::Video}, {"avi", MediaFileCategory::Video},  {"divx", MediaFileCategory::Video},
    {"wmv", MediaFileCategory::Video},  {"asf", MediaFileCategory::Video},  {"flv", MediaFileCategory::Video},
    {"f4v", MediaFileCategory::Video},  {"ts", MediaFileCategory::Video},   {"m2ts", MediaFileCategory::Video},
    {"mts", MediaFileCategory::Video},  {"m2t", MediaFileCategory::Video},  {"tp", MediaFileCategory::Video},
    {"trp", MediaFileCategory::Video},  {"mpg", MediaFileCategory::Video},  {"mpeg", MediaFileCategory::Video},
    {"mpe", MediaFileCategory::Video},  {"m1v", MediaFileCategory::Video},  {"m2v", MediaFileCategory::Video},
    {"vob", MediaFileCategory::Video},  {"3gp", MediaFileCategory::Video},  {"3g2", MediaFileCategory::Video},
    {"ogv", MediaFileCategory::Video},  {"ogm", MediaFileCategory::Video},  {"rm", MediaFileCategory::Video},
    {"rmvb", MediaFileCategory::Video}, {"mxf", MediaFileCategory::Video},  {"dv", MediaFileCategory::Video},
    {"nut", MediaFileCategory::Video},  {"y4m", MediaFileCategory::Video},  {"ivf", MediaFileCategory::Video},
    {"mp3", MediaFileCategory::Audio},  {"mp2", MediaFileCategory::Audio},  {"m4a", MediaFileCategory::Audio},
    {"m4b", MediaFileCategory::Audio},  {"aac", MediaFileCategory::Audio},  {"wav", MediaFileCategory::Audio},
    {"w64", MediaFileCategory::Audio},  {"flac", MediaFileCategory::Audio}, {"ogg", MediaFileCategory::Audio},
    {"oga", MediaFileCategory::Audio},  {"opus", MediaFileCategory::Audio}, {"spx", MediaFileCategory::Audio},
    {"wma", MediaFileCategory::Audio},  {"amr", MediaFileCategory::Audio},  {"awb", MediaFileCategory::Audio},
    {"ac3", MediaFileCategory::Audio},  {"eac3", MediaFileCategory::Audio}, {"mka", MediaFileCategory::Audio},
    {"dts", MediaFileCategory::Audio},  {"aif", MediaFileCategory::Audio},  {"aiff", MediaFileCategory::Audio},
    {"aifc", MediaFileCategory::Audio}, {"au", MediaFileCategory::Audio},   {"caf", MediaFileCategory::Audio},
    {"ape", MediaFileCategory::Audio},  {"wv", MediaFileCategory::Audio},   {"tta", MediaFileCategory::Audio},
    {"mpc", MediaFileCategory::Audio},  {"voc", MediaFileCategory::Audio},  {"h264", MediaFileCategory::Raw},
    {"264", MediaFileCategory::Raw},    {"hevc", MediaFileCategory::Raw},   {"h265", MediaFileCategory::Raw},
};

bool SameIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

std::span<const MediaFileType> MediaFileTypes()
{
    return kTypes;
}

bool IsMediaFileName(std::string_view fileName)
{
    const size_t slash = fileName.find_last_of('/');
    if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
    const size_t dot = fileName.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view extension = fileName.substr(dot + 1);
    return std::any_of(std::begin(kTypes), std::end(kTypes),
                       [&](const MediaFileType &type) { return SameIgnoringCase(extension, type.extension); });
}
