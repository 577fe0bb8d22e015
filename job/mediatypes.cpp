/*
 * Judges by name alone whether a file counts as media, using one fixed table of extensions.
 * IsMediaFileName cuts the last extension out of a name or path and looks for it in the table
 * through SameIgnoringCase, while MediaFileTypes hands out that same table, so the list a caller
 * sees and the names accepted here cannot drift apart. No file is opened or looked up, so a match
 * says nothing about the content.
 */
#include "job/mediatypes.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace {

// Extensions stand without the dot, because the lookup compares only what follows the last dot; an
// entry written as ".mp4" would never match. Several extensions may share one MIME type, as ts and
// mts do, but each extension appears once.
constexpr MediaFileType kTypes[] = {
    {"mp4", MediaFileCategory::Video, "video/mp4"},
    {"m4v", MediaFileCategory::Video, "video/mp4"},
    {"mov", MediaFileCategory::Video, "video/quicktime"},
    {"qt", MediaFileCategory::Video, "video/quicktime"},
    {"mkv", MediaFileCategory::Video, "video/x-matroska"},
    {"mk3d", MediaFileCategory::Video, "video/x-matroska-3d"},
    {"webm", MediaFileCategory::Video, "video/webm"},
    {"avi", MediaFileCategory::Video, "video/x-msvideo"},
    {"divx", MediaFileCategory::Video, "video/x-msvideo"},
    {"wmv", MediaFileCategory::Video, "video/x-ms-wmv"},
    {"asf", MediaFileCategory::Video, "application/vnd.ms-asf"},
    {"flv", MediaFileCategory::Video, "video/x-flv"},
    {"f4v", MediaFileCategory::Video, "video/mp4"},
    {"ts", MediaFileCategory::Video, "video/mp2t"},
    {"m2ts", MediaFileCategory::Video, "video/mp2t"},
    {"mts", MediaFileCategory::Video, "video/mp2t"},
    {"m2t", MediaFileCategory::Video, "video/mp2t"},
    {"tp", MediaFileCategory::Video, "video/mp2t"},
    {"trp", MediaFileCategory::Video, "video/mp2t"},
    {"mpg", MediaFileCategory::Video, "video/mpeg"},
    {"mpeg", MediaFileCategory::Video, "video/mpeg"},
    {"mpe", MediaFileCategory::Video, "video/mpeg"},
    {"m1v", MediaFileCategory::Video, "video/mpeg"},
    {"m2v", MediaFileCategory::Video, "video/mpeg"},
    {"vob", MediaFileCategory::Video, "video/mpeg"},
    {"3gp", MediaFileCategory::Video, "video/3gpp"},
    {"3g2", MediaFileCategory::Video, "video/3gpp2"},
    {"ogv", MediaFileCategory::Video, "video/ogg"},
    {"ogm", MediaFileCategory::Video, "video/x-ogm+ogg"},
    {"rm", MediaFileCategory::Video, "application/vnd.rn-realmedia"},
    {"rmvb", MediaFileCategory::Video, "application/vnd.rn-realmedia"},
    {"mxf", MediaFileCategory::Video, "application/mxf"},
    {"dv", MediaFileCategory::Video, "video/dv"},
    {"nut", MediaFileCategory::Video, "video/x-nut"},
    {"y4m", MediaFileCategory::Video, "video/x-yuv4mpeg"},
    {"ivf", MediaFileCategory::Video, "video/x-ivf"},
    {"mp3", MediaFileCategory::Audio, "audio/mpeg"},
    {"mp2", MediaFileCategory::Audio, "audio/mp2"},
    {"m4a", MediaFileCategory::Audio, "audio/mp4"},
    {"m4b", MediaFileCategory::Audio, "audio/x-m4b"},
    {"aac", MediaFileCategory::Audio, "audio/aac"},
    {"wav", MediaFileCategory::Audio, "audio/x-wav"},
    {"w64", MediaFileCategory::Audio, "audio/x-w64"},
    {"flac", MediaFileCategory::Audio, "audio/flac"},
    {"ogg", MediaFileCategory::Audio, "audio/ogg"},
    {"oga", MediaFileCategory::Audio, "audio/ogg"},
    {"opus", MediaFileCategory::Audio, "audio/x-opus+ogg"},
    {"spx", MediaFileCategory::Audio, "audio/x-speex+ogg"},
    {"wma", MediaFileCategory::Audio, "audio/x-ms-wma"},
    {"amr", MediaFileCategory::Audio, "audio/AMR"},
    {"awb", MediaFileCategory::Audio, "audio/AMR-WB"},
    {"ac3", MediaFileCategory::Audio, "audio/ac3"},
    {"eac3", MediaFileCategory::Audio, "audio/eac3"},
    {"mka", MediaFileCategory::Audio, "audio/x-matroska"},
    {"dts", MediaFileCategory::Audio, "audio/vnd.dts"},
    {"aif", MediaFileCategory::Audio, "audio/x-aiff"},
    {"aiff", MediaFileCategory::Audio, "audio/x-aiff"},
    {"aifc", MediaFileCategory::Audio, "audio/x-aifc"},
    {"au", MediaFileCategory::Audio, "audio/basic"},
    {"caf", MediaFileCategory::Audio, "audio/x-caf"},
    {"ape", MediaFileCategory::Audio, "audio/x-ape"},
    {"wv", MediaFileCategory::Audio, "audio/x-wavpack"},
    {"tta", MediaFileCategory::Audio, "audio/x-tta"},
    {"mpc", MediaFileCategory::Audio, "audio/x-musepack"},
    {"voc", MediaFileCategory::Audio, "audio/x-voc"},
    {"h264", MediaFileCategory::Raw, "video/x-h264"},
    {"264", MediaFileCategory::Raw, "video/x-h264"},
    {"hevc", MediaFileCategory::Raw, "video/x-h265"},
    {"h265", MediaFileCategory::Raw, "video/x-h265"},
};

// Compares byte by byte, which is enough for the plain ASCII extensions in the table.
bool SameIgnoringCase(std::string_view a, std::string_view b)
{
    // The size test must come first: std::equal takes its length from a alone and would read past
    // the end of a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts keep bytes above 127, as in UTF-8 names, from reaching std::tolower as
               // negative values, for which its behaviour is undefined.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

// The span points at the static table, so it stays valid for the whole run and nothing is copied.
std::span<const MediaFileType> MediaFileTypes()
{
    return kTypes;
}

bool IsMediaFileName(std::string_view fileName)
{
    // The folder part goes first, so a dot in a folder name is not taken for an extension:
    // "/a.mp4/clip" leaves "clip", which has none.
    const size_t slash = fileName.find_last_of('/');
    if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
    const size_t dot = fileName.find_last_of('.');
    // Without the npos test, dot + 1 would wrap to 0 and a file named just "mp4" would match. A
    // dot at 0 marks a hidden file, so ".mp4" is refused too.
    if (dot == std::string_view::npos || dot == 0) return false;
    // "show.part1.MKV" gives "MKV", which matches mkv. A name ending in a dot gives an empty
    // extension, which equals no entry.
    const std::string_view extension = fileName.substr(dot + 1);
    return std::any_of(std::begin(kTypes), std::end(kTypes),
                       [&](const MediaFileType &type) { return SameIgnoringCase(extension, type.extension); });
}
