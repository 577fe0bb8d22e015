// The partial file's name as seen from outside: whoever knows a target can
// tell the partial files that PartialFile really makes for it from anything
// else in the folder, also for names cut to fit the folder's longest name.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "job/files.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// The hidden files in `folder` (a partial file is the only one there).
std::vector<std::string> HiddenEntries(const std::string &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name[0] == '.') names.push_back(name);
    }
    return names;
}

} // namespace

TEST(PartialNames, TellAPartialFileOfATargetFromOtherFiles)
{
    support::TempFolder work("partial");
    // "é" is two bytes: a cut must not fall between them.
    std::string longName;
    while (longName.size() < NAME_MAX - 4) longName += "é";
    longName += ".mp4";
    for (const std::string &target : {std::string("clip.mp4"), std::string("a b (1).m4a"), longName}) {
        SCOPED_TRACE(target);
        PartialFile part(work / target);
        ASSERT_TRUE(part.Create());
        const std::vector<std::string> made = HiddenEntries(work.path());
        ASSERT_EQ(made.size(), 1u);
        const std::string &partial = made[0];
        EXPECT_TRUE(IsPartialNameOf(partial, target, NAME_MAX)) << partial;

        // Names that are not this target's partial files.
        const std::string stem = partial.substr(0, partial.size() - 5); // without ".part"
        const std::vector<std::string> others = {
            target,
            "." + target + ".part",
            stem + "x.part",                                                  // a longer random part
            stem.substr(0, stem.size() - 1) + "-.part",                       // not a letter or digit
            stem + ".tmp",                                                    // another ending
            partial.substr(1),                                                // not hidden
            PartialName("other.mp4", stem.substr(stem.size() - 8), NAME_MAX), // another target
        };
        for (const std::string &other : others) EXPECT_FALSE(IsPartialNameOf(other, target, NAME_MAX)) << other;
        EXPECT_FALSE(IsPartialNameOf(partial, target == "clip.mp4" ? "clip.m4a" : "clip.mp4", NAME_MAX));
    }
}
