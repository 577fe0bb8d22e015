// Thread counts of a video encode (see threads.h), from the video job timed
// on 2 to 15 cores (bench/README.md, "Threads that pay").
#include "job/threads.h"

#include <algorithm>

#include <sched.h>
#include <unistd.h>

namespace {

// The most libx264 frame threads that still shorten the encode of a
// picture `height` lines high. A frame thread waits for the rows of the
// frame before it that its motion search reaches, so a short picture stops
// gaining early: past these counts the wall time stayed flat while CPU time
// and memory grew. From 12 threads on libx264 also splits its lookahead,
// which made 720- and 1080-line results 8 to 12 % larger at the same
// quality setting, so no picture gets that many.
int EncoderCeiling(int height)
{
    if (height <= 288) return 4;
    if (height <= 360) return 6;
    if (height <= 1088) return 8;
    return 10;
}

} // namespace

EncodeThreads ChooseEncodeThreads(int width, int height, unsigned cores)
{
    // Rows are what frame threads divide, so only the height counts.
    static_cast<void>(width);
    const int usable = static_cast<int>(std::clamp(cores, 1u, 256u));
    EncodeThreads threads{};
    // Twice as many frame threads as cores keep the cores busy while the
    // threads wait for each other's rows (on 2 and 4 cores twice beat one
    // and a half times); on one core a second thread only costs.
    threads.encoder = usable == 1 ? 1 : std::min(2 * usable, EncoderCeiling(height));
    // The decoder's frame threads each hold pictures and wait on each
    // other: one costs the least CPU time while the encoder is the slower
    // stage, more keep a large source from becoming it on many cores.
    threads.decoder = usable <= 4 ? 1 : std::min(usable / 4 + 1, 4);
    // The scaler's slices: the scheduling loop scales on its own thread, so
    // with many cores it is a stage the run waits for.
    threads.filter = usable <= 4 ? 1 : 2;
    return threads;
}

unsigned UsableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
}
