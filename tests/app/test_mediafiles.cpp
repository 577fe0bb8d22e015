// The open-file dialog's filters: every extension of a kind under its filter,
// in both cases, so that pickers which match patterns case-sensitively (the
// GTK theme, the desktop portal) show camera files like "MVI_0001.MP4".
#include <filesystem>

#include <QDir>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include "app/mediafiles.h"
#include "job/mediatypes.h"
#include "job/probe.h"
#include "support/media.h"

namespace fs = std::filesystem;

namespace {

// The patterns of "Name (*.a *.b)", as the pickers read them.
QStringList patternsOf(const QString &filter)
{
    // The last parenthesis is taken, so a label may contain parentheses of its own. For "Name (*.a
    // *.b)", mid() leaves "*.a *.b)", chopped(1) drops the closing one and the split gives "*.a"
    // and "*.b".
    const int open = filter.lastIndexOf(QLatin1Char('('));
    // A filter of another shape gives an empty list, which matches no name.
    if (open < 0 || !filter.endsWith(QLatin1Char(')')))
        return {};
    return filter.mid(open + 1).chopped(1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Whether a picker that matches case-sensitively shows `name`.
bool matchesCaseSensitively(const QStringList &patterns, const QString &name)
{
    for (const QString &pattern : patterns) {
        // The converted expression is anchored at both ends, so "*.mkv" does not match
        // "archive.mkv.zip". No case option is set: "*.mp4" alone would not match "MVI_0001.MP4".
        const QRegularExpression glob(QRegularExpression::wildcardToRegularExpression(pattern));
        if (glob.match(name).hasMatch())
            return true;
    }
    return false;
}

// Positions in the list inputFileFilters() returns. The enum is unscoped so that its values index
// the lists directly, and it must follow the order of the filters.
enum Filter { MediaFilter, VideoFilter, AudioFilter, AllFilter };

} // namespace

// The cases come from MediaFileTypes(), so an extension added to that table is tested without a
// change here.
TEST(InputFilter, EachKindListsEveryExtensionInBothCases)
{
    const QStringList filters = inputFileFilters();
    // Stops the test before the fixed positions below index a shorter list.
    ASSERT_EQ(filters.size(), 4);
    QList<QStringList> patterns;
    for (const QString &filter : filters)
        patterns << patternsOf(filter);
    // A bare "*" also takes names without a dot, which "*.*" as a wildcard would miss.
    EXPECT_EQ(patterns[AllFilter], QStringList{QStringLiteral("*")});

    for (const MediaFileType &type : MediaFileTypes()) {
        const QString extension = QString::fromLatin1(type.extension);
        SCOPED_TRACE(extension.toStdString());
        // A type that is not audio is expected under the video filter, so each extension belongs
        // to exactly one of the two.
        const bool audio = type.category == MediaFileCategory::Audio;
        // For "mkv" the names are "clip.mkv" and "CLIP.MKV"; mixed case is not tried.
        for (const QString &name :
             {QStringLiteral("clip.") + extension, QStringLiteral("CLIP.") + extension.toUpper()}) {
            EXPECT_TRUE(matchesCaseSensitively(patterns[MediaFilter], name)) << name.toStdString();
            EXPECT_EQ(matchesCaseSensitively(patterns[VideoFilter], name), !audio) << name.toStdString();
            EXPECT_EQ(matchesCaseSensitively(patterns[AudioFilter], name), audio) << name.toStdString();
            EXPECT_TRUE(isMediaFileName(name));
        }
    }
}

TEST(InputFilter, CameraAndOtherNamesByKind)
{
    const QStringList filters = inputFileFilters();
    ASSERT_EQ(filters.size(), 4);
    const struct {
        const char *name;
        bool video, audio;
    } rows[] = {
        {"MVI_0001.MP4", true, false}, {"holiday.mkv", true, false},      {"GOPR0042.MOV", true, false},
        {"00001.MTS", true, false},    {"stream.h264", true, false},      {"Track 01.FLAC", false, true},
        {"voice.m4a", false, true},    {"song.mp3", false, true},         {"REC001.WAV", false, true},
        {"notes.txt", false, false},   {"archive.mkv.zip", false, false}, {"mp4", false, false},
    };
    for (const auto &row : rows) {
        const QString name = QString::fromLatin1(row.name);
        SCOPED_TRACE(row.name);
        // The media filter has to be the union of the other two, and names of neither kind must
        // stay out of it.
        EXPECT_EQ(matchesCaseSensitively(patternsOf(filters[MediaFilter]), name), row.video || row.audio);
        EXPECT_EQ(matchesCaseSensitively(patternsOf(filters[VideoFilter]), name), row.video);
        EXPECT_EQ(matchesCaseSensitively(patternsOf(filters[AudioFilter]), name), row.audio);
        // Qt's own picker matches without regard to case.
        EXPECT_EQ(QDir::match(patternsOf(filters[MediaFilter]), name.toLower()), row.video || row.audio);
    }
}

// Every generated file the probe accepts passes the default filter.
TEST(InputFilter, DefaultFilterShowsEveryReadableFixture)
{
    // Both fixtures must be there before the folder is walked, as the count at the end relies on
    // them.
    for (const char *name : {media::kVideoAudioMkv, media::kAudioMp3})
        ASSERT_TRUE(media::RequireMedia(name)) << name;
    const QStringList patterns = patternsOf(inputFileFilters().front());
    const fs::path dir = fs::path(media::MediaPath(media::kVideoAudioMkv)).parent_path();
    int accepted = 0;
    for (const fs::directory_entry &entry : fs::directory_iterator(dir)) {
        const QString name = QString::fromStdString(entry.path().filename().string());
        const int verdict = ProbeMediaKind(entry.path().c_str());
        // The check goes one way: a file the probe does not accept may match the filter or not.
        if (verdict != MediaKindAudio && verdict != MediaKindVideo)
            continue;
        ++accepted;
        SCOPED_TRACE(name.toStdString());
        EXPECT_TRUE(matchesCaseSensitively(patterns, name));
    }
    // Without a minimum, a probe that accepted nothing would let the loop pass with no name
    // checked.
    EXPECT_GE(accepted, 2) << "the MKV and the MP3 at least";
}
