#include "app/mediafiles.h"

#include <algorithm>

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "job/mediatypes.h"

namespace {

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
        for (const MediaFileType &type : MediaFileTypes())
            list << QString::fromLatin1(type.extension);
        return list;
    }();
    return extensions;
}

bool isMediaFileName(const QString &fileName)
{
    const QByteArray name = QFile::encodeName(QFileInfo(fileName).fileName());
    return IsMediaFileName(std::string_view(name.constData(), size_t(name.size())));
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
