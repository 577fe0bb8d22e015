// Fast-start rewriter.
#include "job/faststart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "common/errortext.h"
#include "job/files.h"

namespace {

constexpr uint64_t kCopyChunk = 33554432; // 32 MiB per read and write

using Bytes = std::vector<uint8_t>;

uint32_t Get32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint64_t Get64(const uint8_t *p)
{
    return (uint64_t(Get32(p)) << 32) | Get32(p + 4);
}
void Put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
void Put64(uint8_t *p, uint64_t v)
{
    Put32(p, uint32_t(v >> 32));
    Put32(p + 4, uint32_t(v));
}

bool IsType(const uint8_t *p, const char *type)
{
    return std::memcmp(p, type, 4) == 0;
}

bool IsTopLevelType(const uint8_t *p)
{
    static const char *const kTypes[] = {"free", "junk", "mdat", "moov", "pnot",
                                         "skip", "wide", "PICT", "uuid", "ftyp"};
    for (const char *t : kTypes)
        if (IsType(p, t)) return true;
    return false;
}

// Where the rewriter's lines go. The command line prints steps on standard
// output and each failure on the stream it always used; the library call
// logs steps at verbose level and failures at error level, and keeps the
// first failure as its reason.
class Report {
public:
    enum Stream { kOut, kErr };

    explicit Report(bool console) : console_(console) {}

    void Step(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list arguments;
        va_start(arguments, format);
        Emit(kOut, false, format, arguments);
        va_end(arguments);
    }
    void Fail(Stream stream, const char *format, ...) __attribute__((format(printf, 3, 4)))
    {
        va_list arguments;
        va_start(arguments, format);
        Emit(stream, true, format, arguments);
        va_end(arguments);
    }
    // The system's error text for a path, as perror would print it. On the
    // command line a write past the file-size limit (ulimit -f, RLIMIT_FSIZE)
    // says so; a job words the code itself.
    void PathFail(const char *path)
    {
        const int cause = errno;
        if (reason_.empty()) error_ = cause;
        Fail(kErr, console_ && cause == EFBIG ? "%s: %s: the file-size limit was reached\n" : "%s: %s\n", path,
             SystemErrorText(cause).c_str());
    }

    const std::string &reason() const { return reason_; }
    // The system error of the first failure; 0 when it was none.
    int error() const { return error_; }

private:
    void Emit(Stream stream, bool failure, const char *format, va_list arguments)
    {
        if (console_) {
            std::vfprintf(stream == kOut ? stdout : stderr, format, arguments);
            return;
        }
        char line[1024];
        std::vsnprintf(line, sizeof line, format, arguments);
        av_log(nullptr, failure ? AV_LOG_ERROR : AV_LOG_VERBOSE, "%s", line);
        if (failure && reason_.empty()) {
            std::string text(line);
            const size_t first = text.find_first_not_of(" \n");
            const size_t last = text.find_last_not_of(" \n");
            reason_ = first == std::string::npos ? "" : text.substr(first, last - first + 1);
        }
    }

    const bool console_;
    std::string reason_;
    int error_ = 0;
};

// Allocates `n` bytes; false (and a message naming `what`) when that is not
// possible.
bool Allocate(Bytes &bytes, uint64_t n, const char *what, Report &report)
{
    try {
        if (n > bytes.max_size()) throw std::bad_alloc();
        bytes.resize(size_t(n));
        return true;
    } catch (const std::bad_alloc &) {
        report.Fail(Report::kOut, "could not allocate %llu bytes for %s atom\n", static_cast<unsigned long long>(n),
                    what);
        return false;
    }
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// A box found while walking the moov tree.
struct BoxRef {
    size_t pos;      // start of the box in the moov copy
    uint64_t size;   // whole box, header included
    unsigned header; // 8, or 16 with a 64-bit size
};

// One chunk offset table found in the moov copy.
struct Table {
    BoxRef box;
    bool co64;
    uint32_t count;
    std::vector<BoxRef> ancestors; // moov, trak, mdia, minf, stbl
};

// The boxes that lead from moov to the chunk offset tables.
const char *const kTablePath[] = {"trak", "mdia", "minf", "stbl"};
constexpr size_t kTableDepth = 4;

// Walks the children of `parent` (its bytes lie in moov[begin, end)) and
// collects the chunk offset tables below moov/trak/mdia/minf/stbl. Every read
// stays inside the enclosing box. False after a message when a size does not
// fit.
bool FindTables(const Bytes &moov, size_t begin, size_t end, std::vector<BoxRef> &path, std::vector<Table> &tables,
                Report &report)
{
    const size_t depth = path.size() - 1; // number of containers below moov
    size_t pos = begin;
    while (end - pos >= 8) {
        const uint8_t *p = moov.data() + pos;
        uint64_t size = Get32(p);
        unsigned header = 8;
        if (size == 1) {
            if (end - pos < 16) {
                report.Fail(Report::kOut, " bad atom size\n");
                return false;
            }
            size = Get64(p + 8);
            header = 16;
        } else if (size == 0) {
            size = end - pos; // runs to the end of the enclosing box
        }
        if (size < header || size > end - pos) {
            report.Fail(Report::kOut, " bad atom size\n");
            return false;
        }
        const BoxRef box{pos, size, header};
        if (depth < kTableDepth && IsType(p + 4, kTablePath[depth])) {
            path.push_back(box);
            const bool ok = FindTables(moov, pos + header, pos + size_t(size), path, tables, report);
            path.pop_back();
            if (!ok) return false;
        } else if (depth == kTableDepth && (IsType(p + 4, "stco") || IsType(p + 4, "co64"))) {
            const bool co64 = IsType(p + 4, "co64");
            // version and flags (4 bytes), entry count (4 bytes), entries
            if (size < header + 8) {
                report.Fail(Report::kOut, " bad atom size\n");
                return false;
            }
            const uint32_t count = Get32(p + header + 4);
            if (uint64_t(count) * (co64 ? 8 : 4) > size - header - 8) {
                report.Fail(Report::kOut, " bad atom size/element count\n");
                return false;
            }
            tables.push_back(Table{box, co64, count, path});
        }
        pos += size_t(size);
    }
    // Fewer than 8 bytes left: a terminator some writers put at the end of a
    // container, not a box.
    return true;
}

bool FindAllTables(const Bytes &moov, unsigned moov_header, std::vector<Table> &tables, Report &report)
{
    std::vector<BoxRef> path{BoxRef{0, moov.size(), moov_header}};
    tables.clear();
    return FindTables(moov, moov_header, moov.size(), path, tables, report);
}

// How much a stco table grows when it becomes a co64 table (16-byte box
// header and entries, 8 bytes each).
int64_t Co64Growth(const Table &t)
{
    return int64_t(16 + 8 * uint64_t(t.count)) - int64_t(t.box.size);
}

uint32_t LargestEntry(const Bytes &moov, const Table &t)
{
    uint32_t largest = 0;
    const uint8_t *entries = moov.data() + t.box.pos + t.box.header + 8;
    for (uint32_t i = 0; i < t.count; ++i) largest = std::max(largest, Get32(entries + 4 * size_t(i)));
    return largest;
}

// Stores `size` into the size field of the box at `p` with `header` bytes of
// header. False when a 32-bit field cannot hold it.
bool StoreSize(uint8_t *p, unsigned header, uint64_t size)
{
    if (header == 16) {
        Put64(p + 8, size);
        return true;
    }
    if (size > std::numeric_limits<uint32_t>::max()) return false;
    Put32(p, uint32_t(size));
    return true;
}

// Rewrites the moov copy with the given stco tables turned into co64 tables;
// every enclosing box grows by what its tables grew.
bool ConvertTables(Bytes &moov, const std::vector<const Table *> &convert, Report &report)
{
    int64_t growth_total = 0;
    for (const Table *t : convert) growth_total += Co64Growth(*t);
    Bytes out;
    if (!Allocate(out, uint64_t(int64_t(moov.size()) + growth_total), "moov", report)) return false;

    // New position of an old position: moved by the growth of every converted
    // table that lies before it.
    auto moved = [&](size_t old_pos) {
        int64_t shift = 0;
        for (const Table *t : convert)
            if (t->box.pos < old_pos) shift += Co64Growth(*t);
        return size_t(int64_t(old_pos) + shift);
    };

    size_t from = 0, to = 0;
    std::map<size_t, std::pair<BoxRef, int64_t>> grown; // old position -> box, growth
    for (const Table *t : convert) {
        std::memcpy(out.data() + to, moov.data() + from, t->box.pos - from);
        to += t->box.pos - from;
        const uint64_t co64_size = 16 + 8 * uint64_t(t->count);
        if (co64_size > std::numeric_limits<uint32_t>::max()) {
            report.Fail(Report::kErr, "chunk offset table too large to convert to co64\n");
            return false;
        }
        uint8_t *p = out.data() + to;
        Put32(p, uint32_t(co64_size));
        std::copy_n("co64", 4, p + 4);                                   // the box type: four bytes, no terminator
        std::memcpy(p + 8, moov.data() + t->box.pos + t->box.header, 8); // version, flags, count
        const uint8_t *entries = moov.data() + t->box.pos + t->box.header + 8;
        for (uint32_t i = 0; i < t->count; ++i) Put64(p + 16 + 8 * size_t(i), Get32(entries + 4 * size_t(i)));
        to += size_t(co64_size);
        from = t->box.pos + size_t(t->box.size);
        const int64_t growth = Co64Growth(*t);
        for (const BoxRef &a : t->ancestors) {
            auto [it, inserted] = grown.try_emplace(a.pos, a, 0);
            it->second.second += growth;
        }
    }
    std::memcpy(out.data() + to, moov.data() + from, moov.size() - from);

    for (const auto &[pos, entry] : grown) {
        const BoxRef &box = entry.first;
        if (!StoreSize(out.data() + moved(pos), box.header, uint64_t(int64_t(box.size) + entry.second))) {
            report.Fail(Report::kErr, "moov atom too large after converting stco to co64\n");
            return false;
        }
    }
    moov.swap(out);
    return true;
}

// Moves every chunk offset by `shift`, converting stco tables whose moved
// offsets would not fit in 32 bits. False after a message on failure.
bool PatchChunkOffsets(Bytes &moov, unsigned moov_header, int64_t base, Report &report)
{
    std::vector<Table> tables;
    if (!FindAllTables(moov, moov_header, tables, report)) return false;

    // Converting a table grows moov, which moves every offset further: repeat
    // until no more tables need converting.
    std::vector<const Table *> convert;
    std::vector<bool> converted(tables.size(), false);
    int64_t growth = 0;
    for (bool changed = true; changed;) {
        changed = false;
        const int64_t shift = base + int64_t(moov.size()) + growth;
        for (size_t i = 0; i < tables.size(); ++i) {
            if (tables[i].co64 || converted[i]) continue;
            if (int64_t(LargestEntry(moov, tables[i])) + shift > int64_t(std::numeric_limits<uint32_t>::max())) {
                converted[i] = changed = true;
                growth += Co64Growth(tables[i]);
            }
        }
    }
    for (size_t i = 0; i < tables.size(); ++i)
        if (converted[i]) convert.push_back(&tables[i]);
    if (!convert.empty()) {
        report.Step(" converting %zu stco atom(s) to co64...\n", convert.size());
        if (!ConvertTables(moov, convert, report)) return false;
        if (!FindAllTables(moov, moov_header, tables, report)) return false;
    }

    const int64_t shift = base + int64_t(moov.size());
    for (const Table &t : tables) {
        uint8_t *entries = moov.data() + t.box.pos + t.box.header + 8;
        report.Step(t.co64 ? " patching co64 atom...\n" : " patching stco atom...\n");
        for (uint32_t i = 0; i < t.count; ++i) {
            if (t.co64) {
                uint8_t *e = entries + 8 * size_t(i);
                const uint64_t v = Get64(e);
                const bool fits =
                    shift >= 0 ? v <= std::numeric_limits<uint64_t>::max() - uint64_t(shift) : v >= uint64_t(-shift);
                if (!fits) {
                    report.Fail(Report::kErr, "chunk offset %" PRIu64 " cannot be moved by %" PRId64 "\n", v, shift);
                    return false;
                }
                Put64(e, v + uint64_t(shift));
            } else {
                uint8_t *e = entries + 4 * size_t(i);
                const int64_t v = int64_t(Get32(e)) + shift;
                if (v < 0 || v > int64_t(std::numeric_limits<uint32_t>::max())) {
                    report.Fail(Report::kErr, "chunk offset %" PRIu32 " cannot be moved by %" PRId64 "\n", Get32(e),
                                shift);
                    return false;
                }
                Put32(e, uint32_t(v));
            }
        }
    }
    // A moov whose size field said "to the end of the file" is no longer last.
    if (!StoreSize(moov.data(), moov_header, moov.size())) {
        report.Fail(Report::kErr, "moov atom too large\n");
        return false;
    }
    return true;
}

// Where the top-level boxes of an input lie.
struct Layout {
    Bytes ftyp;                // the ftyp box (empty without one)
    uint64_t start_offset = 0; // first byte copied: right after ftyp
    uint64_t moov_offset = 0;
    uint64_t moov_size = 0;
    unsigned moov_header = 8;
};

enum class ScanEnd { MoovLast, MoovNotLast, Failed };

// Refuses an input and output that name one file: writing the output would
// replace the input while it is being read.
bool DifferentFiles(const char *input, const char *output, Report &report)
{
    if (std::strcmp(input, output) == 0 || SameFile(input, output)) {
        report.Fail(Report::kErr, "input and output files need to be different\n");
        return false;
    }
    return true;
}

// Walks the top-level boxes of the input (file_size bytes), printing one line
// per box, and notes ftyp and the last moov.
ScanEnd ScanTopLevel(int in, uint64_t file_size, const char *input, Layout &layout, Report &report)
{
    bool last_is_moov = false;
    for (uint64_t pos = 0; file_size - pos >= 8;) {
        uint8_t h[16];
        if (!ReadAt(in, h, 8, pos)) {
            report.PathFail(input);
            return ScanEnd::Failed;
        }
        uint64_t size = Get32(h);
        unsigned header = 8;
        if (size == 1) {
            if (file_size - pos < 16) {
                report.Fail(Report::kErr, "%s: atom %.4s at %" PRIu64 " is cut short by the end of the file\n", input,
                            reinterpret_cast<const char *>(h + 4), pos);
                return ScanEnd::Failed;
            }
            if (!ReadAt(in, h + 8, 8, pos + 8)) {
                report.PathFail(input);
                return ScanEnd::Failed;
            }
            size = Get64(h + 8);
            header = 16;
        } else if (size == 0) {
            size = file_size - pos; // the last box, running to the end of the file
        }
        report.Step("%c%c%c%c %10llu %llu\n", h[4], h[5], h[6], h[7], static_cast<unsigned long long>(pos),
                    static_cast<unsigned long long>(size));
        last_is_moov = IsType(h + 4, "moov");
        if (!IsTopLevelType(h + 4)) {
            report.Step("encountered non-QT top-level atom (is this a QuickTime file?)\n");
            break;
        }
        if (size < header) {
            report.Fail(Report::kErr, "%s: atom %.4s at %" PRIu64 " has an invalid size %" PRIu64 "\n", input,
                        reinterpret_cast<const char *>(h + 4), pos, size);
            return ScanEnd::Failed;
        }
        if (size > file_size - pos) {
            report.Fail(Report::kErr,
                        "%s: atom %.4s at %" PRIu64 " (%" PRIu64 " bytes) runs past the end of the file (%" PRIu64
                        " bytes)\n",
                        input, reinterpret_cast<const char *>(h + 4), pos, size, file_size);
            return ScanEnd::Failed;
        }
        if (IsType(h + 4, "ftyp")) {
            if (!Allocate(layout.ftyp, size, "ftyp", report)) return ScanEnd::Failed;
            if (!ReadAt(in, layout.ftyp.data(), size, pos)) {
                report.PathFail(input);
                return ScanEnd::Failed;
            }
            layout.start_offset = pos + size;
        } else if (last_is_moov) {
            layout.moov_offset = pos;
            layout.moov_size = size;
            layout.moov_header = header;
        }
        pos += size;
    }
    return last_is_moov ? ScanEnd::MoovLast : ScanEnd::MoovNotLast;
}

// Reads the moov box and moves its chunk offsets to where the data will
// stand behind ftyp and moov.
bool ReadPatchedMoov(int in, const char *input, const Layout &layout, Bytes &moov, Report &report)
{
    if (!Allocate(moov, layout.moov_size, "moov", report)) return false;
    if (!ReadAt(in, moov.data(), layout.moov_size, layout.moov_offset)) {
        report.PathFail(input);
        return false;
    }
    if (layout.moov_size >= 16 && IsType(moov.data() + 12, "cmov")) {
        report.Fail(Report::kOut, "this utility does not support compressed moov atoms yet\n");
        return false;
    }
    // Data that stood at start_offset will stand behind ftyp and moov.
    const int64_t base = int64_t(layout.ftyp.size()) - int64_t(layout.start_offset);
    return PatchChunkOffsets(moov, layout.moov_header, base, report);
}

// Writes ftyp, the patched moov and the input's bytes between ftyp and moov
// into a partial file and renames it over the output once complete.
FastStartStatus WriteRewritten(int in, const char *input, const char *output, const Layout &layout, const Bytes &moov,
                               const std::atomic<bool> *cancel, bool replace, Report &report)
{
    PartialFile part(output);
    if (!part.Create()) {
        report.PathFail(output);
        return FastStartStatus::Error;
    }
    if (!layout.ftyp.empty()) {
        report.Step(" writing ftyp atom...\n");
        if (!WriteAll(part.fd(), layout.ftyp.data(), layout.ftyp.size())) {
            report.PathFail(output);
            return FastStartStatus::Error;
        }
    }
    report.Step(" writing moov atom...\n");
    if (!WriteAll(part.fd(), moov.data(), moov.size())) {
        report.PathFail(output);
        return FastStartStatus::Error;
    }
    const uint64_t remaining = layout.moov_offset - layout.start_offset;
    Bytes buffer;
    const uint64_t buffer_size = std::min(remaining, kCopyChunk);
    try {
        buffer.resize(size_t(buffer_size));
    } catch (const std::bad_alloc &) {
        report.Fail(Report::kOut, "could not allocate %d bytes for copy_buffer\n", int(buffer_size));
        return FastStartStatus::Error;
    }
    report.Step(" copying rest of file...\n");
    switch (CopyBlocks(in, layout.start_offset, remaining, part.fd(), buffer, cancel)) {
    case CopyEnd::Done:
        break;
    case CopyEnd::ReadFailed:
        report.PathFail(input);
        return FastStartStatus::Error;
    case CopyEnd::WriteFailed:
        report.PathFail(output);
        return FastStartStatus::Error;
    case CopyEnd::Cancelled:
        report.Fail(Report::kErr, "stopped before the copy was complete\n");
        return FastStartStatus::Error;
    }
    if (!part.Commit(replace)) {
        const bool kept = errno == EEXIST && !replace;
        report.PathFail(output);
        return kept ? FastStartStatus::OutputExists : FastStartStatus::Error;
    }
    return FastStartStatus::Written;
}

FastStartStatus Rewrite(const char *input, const char *output, const std::atomic<bool> *cancel, bool replace,
                        Report &report)
{
    if (!DifferentFiles(input, output, report)) return FastStartStatus::Error;
    Fd in(open(input, O_RDONLY | O_CLOEXEC));
    struct stat in_stat {};
    if (in.get() < 0 || fstat(in.get(), &in_stat) != 0) {
        report.PathFail(input);
        return FastStartStatus::Error;
    }
    Layout layout;
    switch (ScanTopLevel(in.get(), uint64_t(in_stat.st_size), input, layout, report)) {
    case ScanEnd::MoovLast:
        break;
    case ScanEnd::MoovNotLast:
        report.Step("last atom in file was not a moov atom\n");
        return FastStartStatus::AlreadyFirst;
    case ScanEnd::Failed:
        return FastStartStatus::Error;
    }
    Bytes moov;
    if (!ReadPatchedMoov(in.get(), input, layout, moov, report)) return FastStartStatus::Error;
    return WriteRewritten(in.get(), input, output, layout, moov, cancel, replace, report);
}

} // namespace

int FastStartRewrite(const char *const *vector, const std::atomic<bool> *cancel)
{
    if (!vector || !vector[1] || !vector[2]) {
        std::fprintf(stderr, "usage: INPUT OUTPUT\n");
        return 1;
    }
    // What writers killed on the way left beside the output goes first.
    SweepPartialFiles(std::filesystem::path(vector[2]).parent_path().string());
    Report report(true);
    const FastStartStatus status = Rewrite(vector[1], vector[2], cancel, true, report);
    return status == FastStartStatus::Written || status == FastStartStatus::AlreadyFirst ? 0 : 1;
}

FastStartResult FastStartRewriteFile(const std::string &input, const std::string &output,
                                     const std::atomic<bool> *cancel, bool replace)
{
    Report report(false);
    FastStartResult result;
    result.status = Rewrite(input.c_str(), output.c_str(), cancel, replace, report);
    if (result.status != FastStartStatus::Written && result.status != FastStartStatus::AlreadyFirst) {
        result.reason = report.reason();
        result.error = report.error();
    }
    return result;
}
