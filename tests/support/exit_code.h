// Catching the end of an engine run inside a test.
//
// The engine ends a run by throwing EngineExit up to RunEngine; a test that
// calls a stage routine directly catches it here instead.
#pragma once

#include "engine/run.h"

namespace support {

// What ExitCodeOf returns when fn returned instead of ending the run.
inline constexpr int kNoExit = -1000;

// Runs fn; returns the code the run was ended with, or kNoExit.
template <class Fn>
int ExitCodeOf(Fn &&fn)
{
    try {
        fn();
    } catch (const EngineExit &exit) {
        return exit.code;
    }
    return kNoExit;
}

} // namespace support
