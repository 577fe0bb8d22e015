// Pieces shared by the fuzz targets: a private scratch folder (tmpfs when
// there is one, so that the rewriter's flush costs nothing) and quiet logs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

namespace fuzz {

// A folder of this process, made once and removed at exit.
inline const std::string &ScratchFolder()
{
    static const std::string folder = [] {
        const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/velmora-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        static std::string removeAtExit;
        removeAtExit = pattern;
        std::atexit([] {
            const std::string command = "rm -rf '" + removeAtExit + "'";
            if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", removeAtExit.c_str());
        });
        return pattern;
    }();
    return folder;
}

// Writes data to path; aborts when that fails (the harness, not the target).
inline void WriteFile(const std::string &path, const uint8_t *data, size_t size)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
}

inline void QuietLogs()
{
    av_log_set_level(AV_LOG_QUIET);
}

} // namespace fuzz
