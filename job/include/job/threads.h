// How many threads one video encode gets: the encoder's, the decoder's
// frame threads and the filter graph's (the scaler's slices), chosen from
// the output picture's size and the processors the encode may use.
//
// libx264's output depends on its thread count, so the choice is a pure
// function of its arguments: the same picture size on the same number of
// cores gives the same bytes on any machine.
#pragma once

// The threads one H.264 encode of a picture this size should get when it may
// use `cores` processors: more only where each added thread still pays.
// Every count is at least 1; `cores` 0 is taken as 1.
struct EncodeThreads {
    int encoder;
    int decoder;
    int filter;
};
EncodeThreads ChooseEncodeThreads(int width, int height, unsigned cores);

// The processors this process may run on: its affinity mask, so that
// taskset, cgroup cpusets and Slurm allocations count (at least 1).
unsigned UsableCores();
