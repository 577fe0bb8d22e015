// The filter library pulls in a few dozen libraries of its own (text
// shaping, speech, Vulkan, LV2...), a third of a process's start-up, and
// only a run that converts needs it: a batch's planning, --version, --help
// or a probe never do. So the engine does not link it. The entry points the
// engine calls are defined here under their own names and declarations
// (the library's headers check them), and load the library on the first
// call, once per process, from any thread.
#pragma once

// Whether the filter library is there: loads it when it is not loaded yet.
// False, with a warning logged the first time, when it cannot be loaded;
// then every entry point fails as it does for a lack of memory (null, or
// AVERROR(ENOMEM)), and does nothing where it returns nothing.
bool LoadFilters();
// Whether the filter library is loaded, without loading it.
bool FiltersLoaded();
