// The fast-start rewriter on arbitrary files. Beyond "no crash": whenever it
// says it wrote the output, the output must be ftyp, moov, then the input's
// bytes between ftyp and moov, and every chunk offset of the output must
// point at the bytes its counterpart pointed at in the input.
#include "fuzz_common.h"
#include "job/faststart.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reads n bytes as a big-endian number, first byte most significant: 00 00 01 02 with n = 4 gives
// 258. The caller must have checked that n bytes are there; n is 4 or 8 here, so the result fits.
uint64_t Be(const uint8_t *p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | p[i];
    return v;
}

// Aborting makes the fuzzer treat a broken promise of the rewriter like a crash and keep the input
// that caused it.
[[noreturn]] void Fail(const char *what)
{
    std::fprintf(stderr, "fast-start check failed: %s\n", what);
    std::abort();
}

// pos is absolute in the whole buffer and size includes the header, so the payload runs from pos +
// header to pos + size. The fifth byte of type stays zero.
struct Box {
    uint64_t pos, size;
    unsigned header;
    char type[5];
};

// The boxes in data[begin, end); false when a size does not fit. size 0
// runs to end.
bool Children(const Bytes &data, uint64_t begin, uint64_t end, std::vector<Box> &out)
{
    out.clear();
    // Fewer than 8 bytes left over cannot hold a header and are ignored, not treated as an error.
    // The unsigned subtraction needs begin <= end, which holds for payloads of boxes accepted
    // here.
    for (uint64_t pos = begin; end - pos >= 8;) {
        Box box{pos, Be(&data[pos], 4), 8, {}};
        std::memcpy(box.type, &data[pos + 4], 4);
        // Size 1 means that the real size is the 64-bit number after the type, which makes the
        // header 16 bytes long.
        if (box.size == 1) {
            if (end - pos < 16) return false;
            box.size = Be(&data[pos + 8], 8);
            box.header = 16;
        } else if (box.size == 0) {
            box.size = end - pos;
        }
        // Comparing with the remaining length avoids an overflow of pos + size for huge sizes. The
        // lower bound makes pos advance on each round, so the loop ends.
        if (box.size < box.header || box.size > end - pos) return false;
        out.push_back(box);
        pos += box.size;
    }
    return true;
}

// Every chunk offset below moov/trak/mdia/minf/stbl, in file order.
bool ChunkOffsets(const Bytes &data, const Box &moov, std::vector<uint64_t> &offsets)
{
    static const char *const path[] = {"trak", "mdia", "minf", "stbl"};
    // Each round replaces the boxes of one level with their matching children, parent by parent,
    // which keeps the tracks in file order.
    std::vector<Box> level{moov};
    for (const char *type : path) {
        std::vector<Box> next, children;
        for (const Box &parent : level) {
            if (!Children(data, parent.pos + parent.header, parent.pos + parent.size, children)) return false;
            for (const Box &c : children)
                if (std::memcmp(c.type, type, 4) == 0) next.push_back(c);
        }
        level.swap(next);
    }
    offsets.clear();
    std::vector<Box> children;
    for (const Box &stbl : level) {
        if (!Children(data, stbl.pos + stbl.header, stbl.pos + stbl.size, children)) return false;
        for (const Box &c : children) {
            const bool co64 = std::memcmp(c.type, "co64", 4) == 0;
            if (!co64 && std::memcmp(c.type, "stco", 4) != 0) continue;
            // The payload starts with 4 bytes of version and flags and a 4-byte count; the entries
            // follow at header + 8.
            if (c.size < c.header + 8) return false;
            const uint64_t count = Be(&data[c.pos + c.header + 4], 4);
            const unsigned width = co64 ? 8 : 4;
            // count is below 2^32, so the product cannot overflow 64 bits. The check keeps the
            // reads below inside the box.
            if (count * width > c.size - c.header - 8) return false;
            for (uint64_t i = 0; i < count; i++) offsets.push_back(Be(&data[c.pos + c.header + 8 + i * width], width));
        }
    }
    return true;
}

// A file that cannot be opened gives an empty result, the same as an empty file.
Bytes ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void CheckOutput(const Bytes &input, const Bytes &output)
{
    std::vector<Box> top;
    if (!Children(input, 0, input.size(), top) || top.empty()) Fail("written from an input without a box list");
    // The input's ftyp (the last one) and its last box, the moov.
    const Box &moovIn = top.back();
    if (std::memcmp(moovIn.type, "moov", 4) != 0) Fail("written although the last box is not moov");
    // Without an ftyp both stay 0, and everything before moov counts as data to be kept.
    uint64_t start = 0, ftypSize = 0;
    for (const Box &b : top) {
        if (std::memcmp(b.type, "ftyp", 4) == 0) {
            start = b.pos + b.size;
            ftypSize = b.size;
        }
    }
    if (ftypSize && std::memcmp(&output[0], &input[start - ftypSize], ftypSize) != 0) Fail("ftyp changed");
    std::vector<Box> outTop;
    if (output.size() < ftypSize || !Children(output, ftypSize, output.size(), outTop) || outTop.empty())
        Fail("output is not a box list");
    const Box &moovOut = outTop.front();
    if (std::memcmp(moovOut.type, "moov", 4) != 0) Fail("moov does not follow ftyp");
    // Taken from the output's own moov, so a moov whose size changed in the rewrite still gives
    // the right data start.
    const uint64_t dataOut = moovOut.pos + moovOut.size;
    const uint64_t dataLength = moovIn.pos - start;
    if (output.size() - dataOut != dataLength) Fail("media bytes lost or added");
    if (dataLength && std::memcmp(&output[dataOut], &input[start], dataLength) != 0) Fail("media bytes changed");

    std::vector<uint64_t> before, after;
    if (!ChunkOffsets(input, moovIn, before)) return; // the rewriter's walk tolerates what this one does not
    if (!ChunkOffsets(output, moovOut, after)) Fail("output moov cannot be walked");
    if (before.size() != after.size()) Fail("number of chunk offsets changed");
    // Example: ftyp ends at 24, moov is at 1000 and is 500 bytes long in the output. Data then
    // starts at 524 instead of 24, so each offset must grow by 500.
    for (size_t i = 0; i < before.size(); i++) {
        // Every offset moves by the same amount: where the data moved.
        if (after[i] - before[i] != dataOut - start) Fail("chunk offset moved by the wrong amount");
        // Offsets outside the moved data have no counterpart bytes to compare; for them only the
        // shift is checked.
        if (before[i] >= start && before[i] < moovIn.pos) {
            // Cut short at the end of the data: with moov at 1000, an offset of 990 compares 10
            // bytes.
            const uint64_t n = std::min<uint64_t>(16, moovIn.pos - before[i]);
            if (after[i] + n > output.size() || std::memcmp(&output[after[i]], &input[before[i]], n) != 0)
                Fail("chunk offset points at other bytes");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string in = fuzz::ScratchFolder() + "/in.mp4";
    const std::string out = fuzz::ScratchFolder() + "/out.mp4";
    fuzz::WriteFile(in, data, size);
    // The scratch folder outlives one input, so an output left by the previous one would be
    // mistaken for a result of this run.
    std::remove(out.c_str());
    const FastStartResult result = FastStartRewriteFile(in, out);
    const Bytes output = ReadAll(out);
    switch (result.status) {
    case FastStartStatus::Written:
        CheckOutput(Bytes(data, data + size), output);
        break;
    case FastStartStatus::AlreadyFirst:
    case FastStartStatus::Error:
        // The bytes alone cannot tell an empty file from a missing one, hence the extra look at
        // the path.
        if (!output.empty() || access(out.c_str(), F_OK) == 0) Fail("an output was left although none was written");
        if (result.status == FastStartStatus::Error && result.reason.empty()) Fail("an error without a reason");
        break;
    case FastStartStatus::OutputExists:
        Fail("an output was kept although replacing it was asked");
        break;
    }
    return 0;
}
