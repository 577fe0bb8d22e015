// The media kind probe on generated files.
#include <gtest/gtest.h>

#include <string>

#include "job/probe.h"
#include "support/media.h"

TEST(ProbeMediaKind, GeneratedFiles) {
    const struct {
        const char *name;
        int kind;
    } rows[] = {
        {media::kVideoAudioMp4, MediaKindVideo},
        {media::kVideoAudioMkv, MediaKindVideo},
        {media::kVideoOnlyMp4, MediaKindVideo},
        {media::kSizePortrait1080x1920, MediaKindVideo},
        {media::kAudioWav, MediaKindAudio},
        {media::kAudioMp3, MediaKindAudio},
        {media::kAudio51M4a, MediaKindAudio},
        {media::kAudioCoverMp3, MediaKindVideo}, // the cover is a video stream
        {media::kTwoAudioSubsMkv, MediaKindAudio},
        {media::kSubtitleOnlyMkv, MediaKindNeither},
        // Matroska cut in half still opens: the streams are declared up front.
        {media::kTruncatedMkv, MediaKindVideo},
        // An MP4 cut in half has lost its index (moov at the end): unreadable.
        {media::kTruncatedMp4, MediaKindUnreadable},
        {media::kEmptyFile, MediaKindUnreadable},
        {media::kGarbageFile, MediaKindUnreadable},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (!media::RequireMedia(row.name)) continue; // encoder missing in this build
        ::testing::internal::CaptureStderr();
        const int kind = ProbeMediaKind(media::MediaPath(row.name).c_str());
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(kind, row.kind);
        if (kind == MediaKindUnreadable) {
            EXPECT_NE(err.find("Failed to open input file.\n"), std::string::npos) << err;
        }
    }
}

TEST(ProbeMediaKind, MissingFile) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ProbeMediaKind(media::MediaPath("no such file.mp4").c_str()), MediaKindUnreadable);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Failed to open input file.\n"), std::string::npos);
}
