/*
 * Builds the file picker's filter strings from the table behind MediaFileTypes(), expands a mix of
 * files and folders into a flat list, and picks a first output folder. Files are judged by name
 * alone; their contents are not read here. Apart from one cached extension list, the functions
 * keep no state between calls.
 */
#include "app/mediafiles.h"

#include <algorithm>
#include <initializer_list>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "job/mediatypes.h"
#include "job/probe.h"

namespace {

// Each extension in lower and in upper case: the GTK picker and the portal's
// match patterns case-sensitively, and camera files are named "MVI_0001.MP4".
QString patterns(const QStringList &extensions)
{
    QStringList globs;
    for (const QString &extension : extensions) {
        globs << QStringLiteral("*.") + extension;
        // An extension that upper-casing leaves as it is would otherwise be listed twice.
        if (extension.toUpper() != extension)
            globs << QStringLiteral("*.") + extension.toUpper();
    }
    return globs.join(QLatin1Char(' '));
}

QStringList extensionsOf(std::initializer_list<MediaFileCategory> categories)
{
    // The list follows the table's order, not the order in which the categories are named.
    QStringList list;
    for (const MediaFileType &type : MediaFileTypes())
        if (std::find(categories.begin(), categories.end(), type.category) != categories.end())
            list << QString::fromLatin1(type.extension);
    return list;
}

QString filter(const char *name, const QStringList &extensions)
{
    return QCoreApplication::translate("InputFileFilters", name) + QStringLiteral(" (") + patterns(extensions) +
           QLatin1Char(')');
}

} // namespace

const QStringList &mediaFileExtensions()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const QStringList extensions =
        extensionsOf({MediaFileCategory::Video, MediaFileCategory::Audio, MediaFileCategory::Raw});
    return extensions;
}

bool isMediaFileName(const QString &fileName)
{
    // The view passed on points into this array, which is why it needs a name and must outlive the
    // call.
    const QByteArray name = QFile::encodeName(QFileInfo(fileName).fileName());
    return IsMediaFileName(std::string_view(name.constData(), size_t(name.size())));
}

QStringList inputFileFilters()
{
    // Raw video streams are video to the user.
    return {
        filter(QT_TRANSLATE_NOOP("InputFileFilters", "媒体文件"), mediaFileExtensions()),
        filter(QT_TRANSLATE_NOOP("InputFileFilters", "视频文件"),
               extensionsOf({MediaFileCategory::Video, MediaFileCategory::Raw})),
        filter(QT_TRANSLATE_NOOP("InputFileFilters", "音频文件"), extensionsOf({MediaFileCategory::Audio})),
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
        // A file named directly is taken whatever its extension; the name test applies to files
        // found inside a folder.
        if (!info.isDir()) {
            files << info.absoluteFilePath();
            continue;
        }
        QStringList found;
        // Links to folders are not followed and hidden files are left out, as neither flag is
        // given.
        QDirIterator it(info.absoluteFilePath(), QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            if (isMediaFileName(file))
                found << file;
        }
        // Directory order is arbitrary. Sorting per folder makes it stable while the given paths
        // keep their order.
        std::sort(found.begin(), found.end());
        files << found;
    }
    return files;
}

QString firstOutputFolder(int kind, const QString &input)
{
    // The desktop's folder for the kind (not the home folder itself, which
    // is what an unset one falls back to), else the input's own folder.
    const auto usable = [](const QString &path) {
        const QFileInfo info(path);
        return !path.isEmpty() && info.isDir() && info.isWritable();
    };
    QString folder = QStandardPaths::writableLocation(kind == MediaKindVideo ? QStandardPaths::MoviesLocation
                                                                             : QStandardPaths::MusicLocation);
    if (!usable(folder) || QDir(folder) == QDir(QDir::homePath()))
        folder = QFileInfo(input).absolutePath();
    // The input's own folder may be read-only too; the caller then gets an empty string.
    return usable(folder) ? folder : QString();
}
