// The partial file's name as seen from outside: whoever knows a target can
// tell the named partial files that PartialFile makes for it from anything
// else in the folder, also for names cut to fit the folder's longest name,
// and a sweep tells them from files that are no partial file at all.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "job/files.h"

namespace fs = std::filesystem;

TEST(PartialNames, TellAPartialFileOfATargetFromOtherFiles)
{
    // "é" is two bytes: a cut must not fall between them.
    std::string longName;
    while (longName.size() < NAME_MAX - 4) longName += "é";
    longName += ".mp4";
    for (const std::string &target : {std::string("clip.mp4"), std::string("a b (1).m4a"), longName}) {
        SCOPED_TRACE(target);
        const std::string path = HiddenPartialPath("/some/folder/" + target);
        ASSERT_EQ(fs::path(path).parent_path(), "/some/folder");
        const std::string partial = fs::path(path).filename().string();
        EXPECT_LE(partial.size(), size_t(NAME_MAX));
        EXPECT_TRUE(IsPartialNameOf(partial, target, NAME_MAX)) << partial;
        EXPECT_TRUE(IsPartialName(partial)) << partial;
        EXPECT_NE(HiddenPartialPath("/some/folder/" + target), path) << "a fresh suffix each time";

        // Names that are not this target's partial files; none but the
        // other target's is any partial file's.
        const std::string stem = partial.substr(0, partial.size() - 5); // without ".part"
        const std::string otherTarget = PartialName("other.mp4", stem.substr(stem.size() - 8), NAME_MAX);
        const std::vector<std::string> others = {
            target,
            "." + target + ".part",
            stem + "x.part",                            // a longer random part
            stem.substr(0, stem.size() - 1) + "-.part", // not a letter or digit
            stem + ".tmp",                              // another ending
            partial.substr(1),                          // not hidden
            "." + stem.substr(stem.size() - 8) + ".part", // no name before the suffix
            otherTarget,                                // another target
        };
        for (const std::string &other : others) {
            EXPECT_FALSE(IsPartialNameOf(other, target, NAME_MAX)) << other;
            EXPECT_EQ(IsPartialName(other), other == otherTarget) << other;
        }
        EXPECT_FALSE(IsPartialNameOf(partial, target == "clip.mp4" ? "clip.m4a" : "clip.mp4", NAME_MAX));
    }
}
