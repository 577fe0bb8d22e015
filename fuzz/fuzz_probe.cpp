// The media kind probe on mutated media: every demuxer the libraries pick
// for the bytes, through ProbeMedia as the job calls it.
#include "fuzz_common.h"
#include "job/probe.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The name carries no extension: the verdict comes from the bytes.
    const std::string path = fuzz::ScratchFolder() + "/input";
    fuzz::WriteFile(path, data, size);
    const MediaProbe probe = ProbeMedia(path.c_str());
    const bool known = probe.kind == MediaKindUnreadable || probe.kind == MediaKindNeither ||
                       probe.kind == MediaKindAudio || probe.kind == MediaKindVideo;
    if (!known || (probe.kind == MediaKindUnreadable) == probe.reason.empty() ||
        (probe.coverArt && probe.kind != MediaKindAudio)) {
        std::fprintf(stderr, "inconsistent verdict %d (reason \"%s\", cover %d)\n", int(probe.kind),
                     probe.reason.c_str(), int(probe.coverArt));
        std::abort();
    }
    return 0;
}
