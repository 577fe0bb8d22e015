// The timeline of a job's result on damaged and odd inputs: never longer
// than the input holds, sound without holes in step with the picture, and
// the last picture shown for as long as the input shows it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "job/job.h"
#include "support/media.h"
#include "support/temp_folder.h"
#include "support/timeline.h"

namespace {

using media::Timeline;

// The checks every result of the job passes: AAC frames back to back, none
// longer than its 1024 samples, a track as long as its sound.
void ExpectSoundWithoutHoles(const Timeline &t)
{
    if (!t.audio_frames) return;
    EXPECT_LE(t.longest_frame, 1024);
    // The muxer may round the track's end up by a few samples.
    EXPECT_LE(t.last_frame, 1024 + 16);
    EXPECT_EQ(t.steps_off, 0);
    // The encoder's priming frame starts before 0.
    EXPECT_NEAR(t.audio_end, t.sound - 1024.0 / 44100, 0.03);
}

struct Outcome {
    JobResult job;
    Timeline timeline;
};

Outcome Convert(const std::string &fixture, double marker_after)
{
    support::TempFolder folder("timeline");
    JobParams params;
    params.InputPath = media::MediaPath(fixture);
    params.OutputFolder = folder.path();
    params.OutputBaseName = "result";
    Outcome outcome;
    outcome.job = RunConversionJob(params);
    if (outcome.job.Succeeded()) outcome.timeline = media::ReadTimeline(outcome.job.FinalPath, marker_after);
    return outcome;
}

// Writes a 16-bit stereo WAV at 44100 Hz of `seconds` of the sum of two
// sines of amplitude 0.2 each.
void WriteTwoTones(const std::string &path, double low, double high, int seconds)
{
    const uint32_t rate = 44100, frames = rate * static_cast<uint32_t>(seconds), bytes = frames * 4;
    std::ofstream out(path, std::ios::binary);
    const auto word = [&](uint32_t v, int size) {
        for (int i = 0; i < size; i++) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    out << "RIFF";
    word(36 + bytes, 4);
    out << "WAVEfmt ";
    word(16, 4);       // the format chunk's size
    word(1, 2);        // PCM
    word(2, 2);        // channels
    word(rate, 4);     // frames a second
    word(rate * 4, 4); // bytes a second
    word(4, 2);        // bytes a frame
    word(16, 2);       // bits a sample
    out << "data";
    word(bytes, 4);
    for (uint32_t n = 0; n < frames; n++) {
        const double t = static_cast<double>(n) / rate;
        const double v = 0.2 * std::sin(2 * M_PI * low * t) + 0.2 * std::sin(2 * M_PI * high * t);
        const auto sample = static_cast<uint16_t>(static_cast<int16_t>(std::lrint(v * 32767)));
        word(sample, 2);
        word(sample, 2);
    }
}

// The power of `samples` at `frequency` (Goertzel; a whole number of cycles
// in the stretch, so no window is needed).
double PowerAt(const std::vector<float> &samples, double frequency)
{
    const double k = 2 * std::cos(2 * M_PI * frequency / 44100);
    double s1 = 0, s2 = 0;
    for (float x : samples) {
        const double s0 = x + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

} // namespace

// Each damaged timeline: the result lasts what the input holds, its sound
// has no holes and no frame longer than 1024 samples, and the sync marker
// (the sound's silence) comes with the picture shown at the same time.
TEST(JobTimeline, DamagedTimelines)
{
    struct Row {
        const char *fixture;
        double length; // seconds the result lasts
        double marker; // where the marker's silence starts in the result (-1: no marker)
        int frame;     // the source frame shown then
        double after;  // where both are looked for from
    };
    const Row rows[] = {
        // Audio and video jump together: the gap is closed.
        {media::kIndexClaimsHoursMkv, 2.0, 1.6, 40, 1.2},
        {media::kDamagedHeaderAvi, 2.0, 1.6, 40, 1.2},
        {media::kSplicedTs, 5.0, 3.6, 90, 3.0},
        // The sound alone has holes or overlaps: the picture keeps its
        // times and the sound follows them.
        {media::kAudioHolesAsf, 4.0, 3.0, 75, 2.0},
        {media::kAudioOverlapMkv, 4.0, 3.0, 75, 2.0},
        // The picture alone stands still: the frame is held.
        {media::kStillScreenMkv, 10.0, 9.0, 225, 8.5},
        // The last frame lasts its own second.
        {media::kLowFpsAvi, 2.0, -1, 0, 0},
        {media::kLowFpsAsf, 2.0, -1, 0, 0},
        {media::kLowFpsMp4, 2.0, -1, 0, 0},
        {media::kLowFpsMkv, 2.0, -1, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fixture);
        ASSERT_TRUE(media::RequireMedia(row.fixture));
        const Outcome out = Convert(row.fixture, row.after);
        ASSERT_TRUE(out.job.Succeeded()) << out.job.Reason;
        const Timeline &t = out.timeline;
        ASSERT_EQ(t.error, "");
        EXPECT_NEAR(t.duration, row.length, 0.1);
        EXPECT_NEAR(t.video_end, row.length, 0.1);
        ExpectSoundWithoutHoles(t);
        if (t.audio_frames) {
            EXPECT_NEAR(t.sound, row.length, 0.1);
        }
        if (row.marker >= 0) {
            const double picture = t.PictureTime(media::FixtureLuma(row.frame), row.after);
            EXPECT_NEAR(picture, row.marker, 0.08);
            EXPECT_NEAR(t.silence, picture, 0.08);
        }
    }
}

// The same checks over the other inputs the job converts: none gets longer
// than its input, loses its end, or gets sound with holes.
TEST(JobTimeline, EveryOtherFixtureKeepsItsLength)
{
    const char *const fixtures[] = {
        media::kVideoAudioMp4,   media::kVideoAudioMkv,   media::kVideoOnlyMp4,    media::kVideoAudioWebm,
        media::kAudioWav,        media::kAudioMp3,        media::kAudioOpusOgg,    media::kAudio51M4a,
        media::kAudioCoverMp3,   media::kTwoAudioSubsMkv, media::kSize854x480,     media::kNonSquarePixelsMp4,
        media::kTenBitMkv,       media::kYuv444Mkv,       media::kRotated90Mp4,    media::kFps50Mp4,
        media::kFps10Mp4,        media::kChaptersMkv,     media::kLongVideoMkv,    media::kAudioCoverFlac,
        media::kAudioCoverM4a,   media::kVideoCoverMp4,   media::kAudioRestartMkv, media::kMp3PairsNut,
        media::kTexturedMkv,     media::kTimestampJumpTs, media::kLateStartTs,     media::kSize1280x720,
        media::kVariableRateMp4, media::kRateChangeMkv,
    };
    for (const char *fixture : fixtures) {
        SCOPED_TRACE(fixture);
        ASSERT_TRUE(media::RequireMedia(fixture));
        const media::MediaInfo in = media::ProbeFile(media::MediaPath(fixture), false);
        ASSERT_TRUE(in.opened) << in.error;
        const Outcome out = Convert(fixture, 0);
        ASSERT_TRUE(out.job.Succeeded()) << out.job.Reason;
        const Timeline &t = out.timeline;
        ASSERT_EQ(t.error, "");
        ExpectSoundWithoutHoles(t);
        // The joined recording's picture lasts 4 s of its 6 s container.
        const double length = fixture == media::kAudioRestartMkv ? 4.0 : in.duration;
        EXPECT_NEAR(t.duration, length, 0.1);
    }
}

// A result longer than what the input holds fails, named as such: what the
// run read is the witness, else the probe's length; a small margin is
// allowed, and unknown lengths are not judged.
TEST(JobTimeline, ResultLongerThanTheInputFails)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    const std::string result = media::MediaPath(media::kVideoAudioMp4); // 2 s
    struct Row {
        double probed;   // the probe's length, seconds
        int64_t read_us; // what the run read
        bool too_long;
    };
    const Row rows[] = {
        {7200, 1000000, true}, {0, 1000000, true}, {1.0, 0, true}, {7200, 2000000, false},
        {0, 1600000, false},   {2.0, 0, false},    {0, 0, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.probed) + " s probed, " + std::to_string(row.read_us) + " us read");
        MediaProbe probe;
        probe.kind = MediaKindVideo;
        probe.duration = row.probed;
        const JobProblem problem = CheckResultLength(result, probe, row.read_us);
        EXPECT_EQ(problem.failure, row.too_long ? JobFailure::ResultTooLong : JobFailure::None) << problem.reason;
        if (row.too_long) {
            EXPECT_NE(problem.reason.find("longer than its input"), std::string::npos);
        }
    }
}

// The run says how much of the input it read, its closed gaps left out.
TEST(JobTimeline, TheRunSaysWhatItRead)
{
    const struct {
        const char *fixture;
        double read;
    } rows[] = {{media::kIndexClaimsHoursMkv, 2.0},
                {media::kSplicedTs, 5.0},
                {media::kLowFpsAvi, 2.0},
                {media::kLowFpsAsf, 2.0}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.fixture);
        ASSERT_TRUE(media::RequireMedia(row.fixture));
        support::TempFolder folder("timeline");
        const EngineRunResult run = RunEngine({"velmora-engine", "-nostats", "-loglevel", "error", "-i",
                                               media::MediaPath(row.fixture), "-f", "null", "-"});
        ASSERT_EQ(run.code, 0) << run.reason;
        EXPECT_NEAR(static_cast<double>(run.read_span_us) / 1e6, row.read, 0.1);
    }
}

// The M4A job's 96 kbit/s is what steady sound gets (the generated sine);
// the encoder adds no filler, so silence costs next to nothing.
TEST(JobTimeline, TheM4aSpendsItsRateOnSound)
{
    ASSERT_TRUE(media::RequireMedia(media::kAudioWav));
    support::TempFolder folder("timeline");
    JobParams params;
    params.InputPath = media::MediaPath(media::kAudioWav);
    params.OutputFolder = folder.path();
    params.OutputBaseName = "song";
    const JobResult result = RunConversionJob(params);
    ASSERT_TRUE(result.Succeeded()) << result.Reason;
    const media::MediaInfo out = media::ProbeFile(result.FinalPath, false);
    const media::StreamInfo *audio = out.First("audio");
    ASSERT_NE(audio, nullptr);
    EXPECT_NEAR(static_cast<double>(audio->bit_rate), 96000, 9600);
}

// The M4A keeps the top of the band: a 14 kHz tone (above the 13.8 kHz the
// benchmark's peer keeps at this rate) comes through within 3 dB of a 1 kHz
// one of the same level. A lower cutoff loses it entirely.
TEST(JobTimeline, TheM4aKeepsSoundUpTo14kHz)
{
    support::TempFolder folder("timeline");
    const std::string input = folder.path() + "/tones.wav";
    WriteTwoTones(input, 1000, 14000, 2);
    JobParams params;
    params.InputPath = input;
    params.OutputFolder = folder.path();
    params.OutputBaseName = "tones";
    const JobResult result = RunConversionJob(params);
    ASSERT_TRUE(result.Succeeded()) << result.Reason;
    const std::string raw = folder.path() + "/tones.f32";
    const EngineRunResult decoded = RunEngine(
        {"velmora-engine", "-nostats", "-loglevel", "error", "-i", result.FinalPath, "-ac", "1", "-f", "f32le", raw});
    ASSERT_EQ(decoded.code, 0) << decoded.reason;
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // One second from the middle, clear of the encoder's start and end.
    ASSERT_GE(bytes.size(), 2 * 44100 * sizeof(float));
    std::vector<float> middle(44100);
    std::memcpy(middle.data(), bytes.data() + 22050 * sizeof(float), middle.size() * sizeof(float));
    const double low = PowerAt(middle, 1000), high = PowerAt(middle, 14000);
    ASSERT_GT(low, 0);
    EXPECT_GT(10 * std::log10(high / low), -3) << "1 kHz " << low << ", 14 kHz " << high;
}
