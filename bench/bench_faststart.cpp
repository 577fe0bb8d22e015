// Throughput and peak memory of the fast-start rewrite against a plain copy.
//
//   bench_faststart [SIZE] [FOLDER]
//
// SIZE is the synthetic file's size in bytes, with an optional K, M or G
// suffix (default 1G). FOLDER is where the files go (default: a new folder
// beside this program, so on the build's disk); everything made is removed
// at the end.
//
// The file: ftyp, one mdat filling SIZE, then a moov with one track whose
// sample table has one chunk per 64 KiB (stco, or co64 past 4 GiB) and a
// sample size table of the same length. Each measured run is a child process
// (this program again, started with a private verb), so its wall time and
// ru_maxrss belong to that run alone:
//   copy     read()/write() loop with 32 MiB chunks, then fsync (what the
//            rewriter does for the media data, without the box work)
//   rewrite  FastStartRewrite, which also writes 32 MiB chunks and fsyncs
//   idle     starts and exits: the baseline resident size of the program
// (bench_faststart --make SIZE FILE, --copy IN OUT and --rewrite IN OUT run
// one step alone, for timing from outside.)
// Several rounds, alternating which goes first; the best time of each is
// reported.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "job/faststart.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = 33554432;

std::string U32(uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string U64(uint64_t v)
{
    return U32(uint32_t(v >> 32)) + U32(uint32_t(v));
}
std::string Box(const std::string &type, const std::string &payload)
{
    return U32(uint32_t(8 + payload.size())) + type + payload;
}

bool WriteAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Writes the synthetic file; returns the moov size (0 on failure).
uint64_t MakeInput(const fs::path &path, uint64_t total)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 0;
    const std::string ftyp = Box("ftyp", "isom" + U32(512) + "isomiso2avc1mp41");
    const uint64_t chunk_bytes = 65536;
    // Leave room for moov: estimate with the chunk count of the whole size.
    const uint64_t estimate = total / chunk_bytes + 1;
    const bool large = total > 0xFFFFFFFFull;
    const uint64_t moov_estimate = 400 + estimate * (large ? 8 : 4) + estimate * 4;
    const uint64_t mdat_size = total > ftyp.size() + moov_estimate + 16 ? total - ftyp.size() - moov_estimate : 16;
    const uint64_t mdat_header = large ? 16 : 8;
    std::string head = ftyp + (large ? U32(1) + "mdat" + U64(mdat_size) : U32(uint32_t(mdat_size)) + "mdat");
    bool ok = WriteAll(fd, head.data(), head.size());
    std::vector<char> block(kChunk);
    for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 7 + 1); // not sparse, not zero
    for (uint64_t left = mdat_size - mdat_header; ok && left > 0;) {
        const size_t n = size_t(std::min<uint64_t>(left, block.size()));
        ok = WriteAll(fd, block.data(), n);
        left -= n;
    }
    const uint64_t data_start = ftyp.size() + mdat_header;
    const uint64_t count = (mdat_size - mdat_header) / chunk_bytes;
    std::string entries, sizes;
    for (uint64_t i = 0; i < count; ++i) {
        entries += large ? U64(data_start + i * chunk_bytes) : U32(uint32_t(data_start + i * chunk_bytes));
        sizes += U32(uint32_t(chunk_bytes));
    }
    const std::string table = Box(large ? "co64" : "stco", U32(0) + U32(uint32_t(count)) + entries);
    const std::string stsz = Box("stsz", U32(0) + U32(0) + U32(uint32_t(count)) + sizes);
    const std::string stbl = Box("stbl", Box("stsd", U32(0) + U32(0)) + stsz + table);
    const std::string trak = Box("trak", Box("tkhd", std::string(84, '\0')) +
                                             Box("mdia", Box("mdhd", std::string(24, '\0')) + Box("minf", stbl)));
    const std::string moov = Box("moov", Box("mvhd", std::string(100, '\0')) + trak);
    ok = ok && WriteAll(fd, moov.data(), moov.size());
    // On disk before anything is measured, so no run pays for its write-back.
    ok = ok && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    return ok ? moov.size() : 0;
}

int CopyFile(const char *from, const char *to)
{
    const int in = open(from, O_RDONLY);
    const int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) return 1;
    std::vector<char> buf(kChunk);
    for (;;) {
        const ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0) return 1;
        if (n == 0) break;
        if (!WriteAll(out, buf.data(), size_t(n))) return 1;
    }
    if (fsync(out) != 0 || close(out) != 0) return 1;
    close(in);
    return 0;
}

struct Run {
    int status = -1;
    double seconds = 0;
    long maxrss_kib = 0;
};

Run Child(const std::vector<std::string> &args)
{
    Run r;
    // Settle what earlier runs left for the disk (removed files, journal)
    // outside the measured time.
    sync();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
        // The rewriter's progress lines would only cost time on a terminal.
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    if (wait4(pid, &status, 0, &ru) != pid) return r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.maxrss_kib = ru.ru_maxrss;
    return r;
}

uint64_t ParseSize(const char *s)
{
    char *end = nullptr;
    double v = std::strtod(s, &end);
    switch (end && *end ? *end : ' ') {
    case 'G':
    case 'g':
        v *= 1024.0 * 1024 * 1024;
        break;
    case 'M':
    case 'm':
        v *= 1024.0 * 1024;
        break;
    case 'K':
    case 'k':
        v *= 1024.0;
        break;
    default:
        break;
    }
    return uint64_t(v);
}

} // namespace

int main(int argc, char **argv)
{
    // Private verbs used by the child processes.
    if (argc == 4 && std::strcmp(argv[1], "--copy") == 0) return CopyFile(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "--rewrite") == 0) {
        const char *vector[] = {".", argv[2], argv[3], nullptr};
        return FastStartRewrite(vector);
    }
    if (argc == 2 && std::strcmp(argv[1], "--idle") == 0) return 0;
    // Only writes the synthetic input, for timing the verbs from outside.
    if (argc == 4 && std::strcmp(argv[1], "--make") == 0) return MakeInput(argv[3], ParseSize(argv[2])) ? 0 : 1;

    const uint64_t size = argc > 1 ? ParseSize(argv[1]) : (uint64_t(1) << 30);
    fs::path parent = argc > 2 ? fs::path(argv[2]) : fs::read_symlink("/proc/self/exe").parent_path();
    std::string tmpl = (parent / "bench-faststart-XXXXXX").string();
    if (size < 4096 || !mkdtemp(tmpl.data())) {
        std::fprintf(stderr, "usage: %s [SIZE[K|M|G] (at least 4K)] [FOLDER]\n", argv[0]);
        return 2;
    }
    const fs::path dir = tmpl;
    const fs::path in = dir / "in.mp4", copy = dir / "copy.mp4", out = dir / "out.mp4";
    int rc = 0;
    std::printf("writing %.1f MiB synthetic input in %s...\n", double(size) / 1048576, dir.c_str());
    const uint64_t moov = MakeInput(in, size);
    if (!moov) {
        std::fprintf(stderr, "could not write %s\n", in.c_str());
        fs::remove_all(dir);
        return 1;
    }
    const double mib = double(fs::file_size(in)) / 1048576;
    Run best_copy, best_rewrite;
    std::vector<double> copy_times, rewrite_times;
    best_copy.seconds = best_rewrite.seconds = 1e300;
    for (int round = 0; round < 4 && rc == 0; ++round) {
        // Alternate which goes first, and remove each result right away, so
        // that every run meets the disk in the same state.
        Run c, r;
        auto run_copy = [&] {
            c = Child({argv[0], "--copy", in.string(), copy.string()});
            fs::remove(copy);
        };
        auto run_rewrite = [&] {
            r = Child({argv[0], "--rewrite", in.string(), out.string()});
            fs::remove(out);
        };
        if (round % 2 == 0) {
            run_copy();
            run_rewrite();
        } else {
            run_rewrite();
            run_copy();
        }
        if (c.status != 0 || r.status != 0) {
            std::fprintf(stderr, "a run failed: copy %d, rewrite %d\n", c.status, r.status);
            rc = 1;
            break;
        }
        std::printf("round %d: copy %.3f s, rewrite %.3f s\n", round + 1, c.seconds, r.seconds);
        copy_times.push_back(c.seconds);
        rewrite_times.push_back(r.seconds);
        if (c.seconds < best_copy.seconds) best_copy = c;
        if (r.seconds < best_rewrite.seconds) best_rewrite = r;
        best_rewrite.maxrss_kib = std::max(best_rewrite.maxrss_kib, r.maxrss_kib);
    }
    const Run idle = Child({argv[0], "--idle"});
    if (rc == 0) {
        const double copy_rate = mib / best_copy.seconds, rewrite_rate = mib / best_rewrite.seconds;
        const double budget_mib = double(moov) / 1048576 + 32 + 8;
        const double used_mib = double(best_rewrite.maxrss_kib - idle.maxrss_kib) / 1024;
        std::printf("file %.1f MiB, moov %.1f KiB; best of %zu rounds:\n", mib, double(moov) / 1024, copy_times.size());
        std::printf("copy (32 MiB read/write loop + fsync)  %8.1f MiB/s\n", copy_rate);
        std::printf("rewrite                                %8.1f MiB/s  (%.2f x copy, goal >= 0.90)\n", rewrite_rate,
                    rewrite_rate / copy_rate);
        std::printf(
            "rewrite peak RSS %.1f MiB, idle program %.1f MiB, rewrite's own %.1f MiB "
            "(budget moov + 32 + 8 = %.1f MiB)\n",
            double(best_rewrite.maxrss_kib) / 1024, double(idle.maxrss_kib) / 1024, used_mib, budget_mib);
        std::printf("copy peak RSS %.1f MiB\n", double(best_copy.maxrss_kib) / 1024);
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
        };
        std::printf(
            "medians: copy %.1f MiB/s, rewrite %.1f MiB/s (%.2f x); the disk's write-back makes single "
            "rounds noisy\n",
            mib / median(copy_times), mib / median(rewrite_times), median(copy_times) / median(rewrite_times));
    }
    fs::remove_all(dir);
    return rc;
}
