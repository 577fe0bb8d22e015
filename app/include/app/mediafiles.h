// Which files the dialog offers as inputs: the open-file dialog's filters and
// the media files found in dropped folders.
#pragma once

#include <QString>
#include <QStringList>

// Extensions (lower case, without the dot) of the containers the media
// libraries read: video, audio and the raw streams people keep as files.
const QStringList &mediaFileExtensions();

// True when the file name ends in one of mediaFileExtensions(), in any case.
bool isMediaFileName(const QString &fileName);

// The open-file dialog's filters: every media extension first, then every
// video extension, every audio extension, then all files. Each extension is
// listed in lower and in upper case, so that pickers that match patterns
// case-sensitively show "CLIP.MP4" too. "All Files" matches every name, with
// or without a dot.
QStringList inputFileFilters();

// The files behind `paths` in the order given: a file stays as it is, a
// folder gives the media files inside it and its sub-folders (sorted by path,
// hidden entries skipped, links to folders not followed). Paths that do not
// exist are dropped.
QStringList collectInputFiles(const QStringList &paths);

// Where the results go when the user has chosen no folder yet, for the
// first accepted input (`kind` a MediaKind, `input` its path): the
// desktop's videos or music folder, else the input's own folder; empty when
// neither is a folder the user can write in.
QString firstOutputFolder(int kind, const QString &input);
