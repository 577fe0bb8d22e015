// The file names Velmora offers as inputs: one list of extensions, each with
// the kind of media its files usually hold and its MIME type. The dialog's
// picker and dropped folders, the command line's folder inputs and the
// desktop entry's list of types all come from it.
#pragma once

#include <span>
#include <string>
#include <string_view>

enum class MediaFileCategory {
    Video, // containers that usually hold video (and sound)
    Audio, // sound formats
    Raw,   // raw video streams people keep as files
};

struct MediaFileType {
    const char *extension; // lower case, without the dot
    MediaFileCategory category;
    // The shared-mime-info type that desktops give a file with this
    // extension, or the type that dist/org.velmora.Velmora.mime.xml defines
    // for it where the desktop's database has none.
    const char *mimeType;
};

// Every extension, video first, then audio, then raw streams. Many of these
// containers are recognised by their content and carry no extension of their
// own in the media libraries, so the list is kept here.
std::span<const MediaFileType> MediaFileTypes();

// True when the name's extension (after its last dot, compared without
// regard to ASCII case) is one of MediaFileTypes(). A name that is only an
// extension (".mp4") has none.
bool IsMediaFileName(std::string_view fileName);
