// The text of an errno value as users read it in a failure's reason: the
// system's own words for a number it knows, and the number itself for one
// it does not (never an empty text).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "common/errortext.h"

TEST(ErrorText, KnownAndUnknownNumbers)
{
    // The test programs run in the C locale: the texts are glibc's English ones.
    const struct {
        int error;
        const char *text;
    } cases[] = {
        {ENOSPC, "No space left on device"},
        {ENOENT, "No such file or directory"},
        {EACCES, "Permission denied"},
        {123456, "Unknown error 123456"},
        {-7, "Unknown error -7"},
    };
    for (const auto &c : cases) EXPECT_EQ(SystemErrorText(c.error), c.text) << "errno " << c.error;
}
