// The texts of velmora-convert's progress display: the live line fits the
// terminal whatever the file name, and the clock reads right.
#include <gtest/gtest.h>

#include "cli/convert/progress.h"

using convert::ClockText;
using convert::ProgressSample;
using convert::TerminalLine;

TEST(ProgressText, TerminalLineFitsItsWidth)
{
    const ProgressSample running{42.4, 3.52, 2, 2.8};
    const ProgressSample starting{0, 0, 0.3, -1};
    const convert::ClockWords english{"%1 elapsed", "%1 left"};
    const convert::ClockWords chinese{"已用 %1", "剩余 %1"};
    struct Row {
        const char *what;
        std::string label;
        ProgressSample sample;
        size_t width;
        convert::ClockWords words;
        std::string line;
    };
    const Row rows[] = {
        {"fits", "a.mkv", running, 79, english, "a.mkv   42%  3.5×  0:02 elapsed  0:03 left"},
        {"no speed yet", "a.mkv", starting, 79, english, "a.mkv    0%  0:00 elapsed"},
        {"long name loses its start", "/videos/holidays/2024/beach.mkv", running, 50, english,
         "…24/beach.mkv   42%  3.5×  0:02 elapsed  0:03 left"},
        // Each of these characters takes two columns: 19 columns are left
        // for the name, "…" and 18 columns of it.
        {"wide characters are cut whole", "视频文件名很长很长.mkv", starting, 39, english,
         "…文件名很长很长.mkv    0%  0:00 elapsed"},
        {"narrower than the numbers", "a.mkv", running, 10, english, " 0:03 left"},
        // The Chinese words count two columns each, as the name's do.
        {"Chinese words", "/videos/holidays/2024/beach.mkv", running, 44, chinese,
         "…beach.mkv   42%  3.5×  已用 0:02  剩余 0:03"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(TerminalLine(row.label, row.sample, row.width, row.words), row.line);
    }
}

TEST(ProgressText, ClockText)
{
    const std::pair<double, const char *> rows[] = {
        {0, "0:00"},    {-3, "0:00"},    {59.4, "0:59"},    {59.6, "1:00"},
        {754, "12:34"}, {3599, "59:59"}, {3600, "1:00:00"}, {3723, "1:02:03"},
    };
    for (const auto &[seconds, text] : rows) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(ClockText(seconds), text);
    }
}
