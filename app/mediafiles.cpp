#include "app/mediafiles.h"

#include <algorithm>

#include <QCoreApplication>
#include <QDirIterator>
#include <QFileInfo>

namespace {

// Containers the libraries open: many are recognised by their content and
// carry no extension of their own in the libraries, so the list is kept here.
const char *const kExtensions[] = {
    // video
    "mp4",
    "m4v",
    "mov",
    "qt",
    "mkv",
    "mk3d",
    "webm",
    "avi",
    "divx",
    "wmv",
    "asf",
    "flv",
    "f4v",
    "ts",
    "m2ts",
    "mts",
    "m2t",
    "tp",
    "trp",
    "mpg",
    "mpeg",
    "mpe",
    "m1v",
    "m2v",
    "vob",
    "3gp",
    "3g2",
    "ogv",
    "ogm",
    "rm",
    "rmvb",
    "mxf",
    "dv",
    "nut",
    "y4m",
    "ivf",
    // audio
    "mp3",
    "mp2",
    "m4a",
    "m4b",
    "aac",
    "wav",
    "w64",
    "flac",
    "ogg",
    "oga",
    "opus",
    "spx",
    "wma",
    "amr",
    "awb",
    "ac3",
    "eac3",
    "mka",
    "dts",
    "aif",
    "aiff",
    "aifc",
    "au",
    "caf",
    "ape",
    "wv",
    "tta",
    "mpc",
    "voc",
    // raw video streams
    "h264",
    "264",
    "hevc",
    "h265",
};

QString patterns(const QStringList &extensions)
{
    QStringList globs;
    for (const QString &extension : extensions)
        globs << QStringLiteral("*.") + extension;
    return globs.join(QLatin1Char(' '));
}

} // namespace

const QStringList &mediaFileExtensions()
{
    static const QStringList extensions = [] {
        QStringList list;
        for (const char *extension : kExtensions)
            list << QString::fromLatin1(extension);
        return list;
    }();
    return extensions;
}

bool isMediaFileName(const QString &fileName)
{
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    return !suffix.isEmpty() && mediaFileExtensions().contains(suffix);
}

QStringList inputFileFilters()
{
    return {
        QCoreApplication::translate("InputFileFilters", "媒体文件") + QStringLiteral(" (") +
            patterns(mediaFileExtensions()) + QLatin1Char(')'),
        QCoreApplication::translate("InputFileFilters", "视频文件") + QStringLiteral(" (*.mp4 )"),
        QCoreApplication::translate("InputFileFilters", "音频文件") + QStringLiteral(" (*.m4a)"),
        QCoreApplication::translate("InputFileFilters", "所有文件") + QStringLiteral(" (*)"),
    };
}

QStringList collectInputFiles(const QStringList &paths)
{
    QStringList files;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (!info.exists())
            continue;
        if (!info.isDir()) {
            files << info.absoluteFilePath();
            continue;
        }
        QStringList found;
        QDirIterator it(info.absoluteFilePath(), QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            if (isMediaFileName(file))
                found << file;
        }
        std::sort(found.begin(), found.end());
        files << found;
    }
    return files;
}
