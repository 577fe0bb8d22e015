// Thread counts of a video encode (see threads.h).
#include "job/threads.h"

#include <algorithm>

#include <sched.h>
#include <unistd.h>

namespace {

// The most encoder threads that still pay for a picture `height` lines
// high: a frame thread of libx264 waits for the rows of the frame before it
// that its motion search reaches, so short pictures stop gaining early
// (about four macroblock rows a thread).
int EncoderCeiling(int height)
{
    const int rows = (std::max(height, 1) + 15) / 16;
    return std::clamp(rows / 4, 1, 16);
}

} // namespace

EncodeThreads ChooseEncodeThreads(int width, int height, unsigned cores)
{
    const int usable = static_cast<int>(std::clamp(cores, 1u, 64u));
    static_cast<void>(width);
    EncodeThreads threads{};
    threads.encoder = std::clamp(usable, 1, EncoderCeiling(height));
    threads.decoder = std::clamp(usable / 2, 1, 8);
    threads.filter = std::clamp(usable / 4, 1, 4);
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
