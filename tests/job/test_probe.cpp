// The media kind probe on generated files.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "job/probe.h"
#include "support/log_capture.h"
#include "support/media.h"

TEST(ProbeMediaKind, GeneratedFiles)
{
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
        // A cover picture alone does not make a video.
        {media::kAudioCoverMp3, MediaKindAudio},
        {media::kAudioCoverFlac, MediaKindAudio},
        {media::kAudioCoverM4a, MediaKindAudio},
        {media::kVideoCoverMp4, MediaKindVideo},
        {media::kTwoAudioSubsMkv, MediaKindAudio},
        {media::kSubtitleOnlyMkv, MediaKindNeither},
        // Matroska cut in half still opens: the streams are declared up front.
        {media::kTruncatedMkv, MediaKindVideo},
        // An MP4 cut in half has lost its index (moov at the end): unreadable.
        {media::kTruncatedMp4, MediaKindUnreadable},
        {media::kEmptyFile, MediaKindUnreadable},
        {media::kGarbageFile, MediaKindUnreadable},
        {media::kMidiFile, MediaKindUnreadable},
        {media::kAnimatedWebp, MediaKindUnreadable},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(media::RequireMedia(row.name));
        ::testing::internal::CaptureStderr();
        const int kind = ProbeMediaKind(media::MediaPath(row.name).c_str());
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(kind, row.kind);
        if (kind == MediaKindUnreadable) {
            EXPECT_TRUE(err.find("Failed to open input file.\n") != std::string::npos ||
                        err.find("Failed to retrieve input stream information.\n") != std::string::npos)
                << err;
        }
    }
}

// Media no decoder here reads are named for what is missing, never called
// no media file.
TEST(ProbeMediaKind, WhatNoDecoderHereReads)
{
    const struct {
        const char *name;
        const char *missing;
        const char *words;
    } rows[] = {
        {media::kMidiFile, kMidi, "no synthesiser"},
        {media::kAnimatedWebp, kAnimatedWebp, "still pictures only"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(media::RequireMedia(row.name));
        ::testing::internal::CaptureStderr();
        const MediaProbe probe = ProbeMedia(media::MediaPath(row.name).c_str());
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(probe.kind, MediaKindUnreadable);
        EXPECT_EQ(probe.failure, ProbeFailure::NoDecoder);
        EXPECT_EQ(probe.reason, row.missing);
        const std::string reason = UnreadableInputReason(probe);
        EXPECT_NE(reason.find(row.words), std::string::npos) << reason;
        EXPECT_EQ(reason.find("not a media file"), std::string::npos) << reason;
    }
}

TEST(ProbeMediaKind, MissingFile)
{
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ProbeMediaKind(media::MediaPath("no such file.mp4").c_str()), MediaKindUnreadable);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Failed to open input file.\n"), std::string::npos);
}

namespace {

// Raises the probe's flag at the first log line holding the marker, from
// inside the library's probing.
std::atomic<bool> ProbeFlag{false};

} // namespace

// A raised flag abandons the probe, at whatever point it comes: no verdict.
TEST(ProbeMediaKind, CancelFlagAbandonsTheProbe)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    const struct {
        const char *name;
        bool before;
        const char *marker;
        int kind;
    } rows[] = {
        {"never raised", false, nullptr, MediaKindVideo},
        {"raised before", true, nullptr, MediaKindUnreadable},
        {"raised while the streams are analysed", false, "Before avformat_find_stream_info()", MediaKindUnreadable},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ProbeFlag = row.before;
        int kind;
        {
            support::LogCapture capture(AV_LOG_TRACE, [&](int, const char *line) {
                if (row.marker && std::strstr(line, row.marker)) ProbeFlag = true;
            });
            kind = ProbeMediaKind(media::MediaPath(media::kVideoAudioMp4).c_str(), &ProbeFlag);
        }
        EXPECT_EQ(kind, row.kind);
        EXPECT_EQ(ProbeFlag.load(), row.before || row.marker != nullptr) << "the marker was never logged";
    }
}
