// The one list of input extensions: names are matched by their last
// extension in any case, and every extension is listed once.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "job/mediatypes.h"

TEST(MediaFileTypes, NamesMatchByTheirLastExtensionInAnyCase)
{
    const struct {
        const char *name;
        bool media;
    } rows[] = {
        {"clip.mkv", true},
        {"MVI_0001.MOV", true},
        {"Track 01.Flac", true},
        {"/home/a/b.c/voice.m4a", true},
        {"archive.mkv.zip", false},
        {"notes.txt", false},
        {"mkv", false},
        {".mp4", false},
        {"folder.mp4/readme", false},
        {"clip.", false},
        {"", false},
    };
    for (const auto &row : rows) EXPECT_EQ(IsMediaFileName(row.name), row.media) << row.name;
}

TEST(MediaFileTypes, EachExtensionOnceInLowerCase)
{
    std::set<std::string> seen;
    for (const MediaFileType &type : MediaFileTypes()) {
        const std::string extension = type.extension;
        EXPECT_TRUE(seen.insert(extension).second) << extension << " listed twice";
        for (char c : extension) EXPECT_FALSE(c >= 'A' && c <= 'Z') << extension;
    }
}
