// Every test of this program starts like the first engine run of a fresh
// process: the settings that deliberately outlive a run (the option
// table's globals) are back at their initial values and the run record is
// new. Tests then pass whatever order they run in (--gtest_shuffle) and
// whichever tests ran before them in the same process.
#include <gtest/gtest.h>

#include "engine/options.h"
#include "engine/run.h"

namespace {

class FreshEngine : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override
    {
        ResetEngineSettings();
        ResetEngineRun();
    }
};

const bool kRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshEngine);
    return true;
}();

} // namespace
