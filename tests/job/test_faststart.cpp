// The fast-start rewriter on box layouts built byte by byte, on a generated
// MP4, and through the velmora-faststart front door.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "job/faststart.h"
#include "support/log_capture.h"
#include "support/media.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// ---- building boxes -------------------------------------------------------

std::string U32(uint32_t v)
{
    // ISO boxes store numbers with the high byte first, whatever the byte order of the machine.
    // U32(512) gives the bytes 00 00 02 00.
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string U64(uint64_t v)
{
    // The high half goes first, so the two 32-bit halves together read as one big-endian number.
    return U32(uint32_t(v >> 32)) + U32(uint32_t(v));
}

std::string Box(const std::string &type, const std::string &payload)
{
    // The size field counts its own 4 bytes and the 4 of the type, so an empty box has size 8.
    // `type` has to be exactly four characters, or every field behind it shifts.
    return U32(uint32_t(8 + payload.size())) + type + payload;
}
// A box with a 64-bit size field.
std::string LargeBox(const std::string &type, const std::string &payload)
{
    // A size of 1 announces that the real size follows the type as 64 bits. That size covers the
    // 16-byte header too, so 24 bytes of payload give 40.
    return U32(1) + type + U64(16 + payload.size()) + payload;
}

std::string Ftyp()
{
    // The box is 32 bytes long: the 8-byte header, 4 for the major brand, 4 for the minor version
    // and 16 for four compatible brands. The offsets worked out in the comments below start from
    // this length.
    return Box("ftyp", "isom" + U32(512) + "isomiso2avc1mp41");
}

// An mdat holding `count` chunks of 8 bytes, "chunk-00", "chunk-01", ...
std::string ChunkPayload(int count)
{
    std::string s;
    // Two digits keep each marker at 8 bytes and distinct up to a count of 100. ExpectSameChunks
    // relies on both: it compares 8 bytes per entry, and equal markers would hide a swapped
    // offset.
    for (int i = 0; i < count; ++i) s += "chunk-" + std::string(1, char('0' + i / 10)) + char('0' + i % 10);
    return s;
}

// Offsets of every chunk marker in `head` (the bytes before moov).
std::vector<uint64_t> ChunkOffsets(const std::string &head)
{
    std::vector<uint64_t> offsets;
    // The real positions are searched for instead of computed, so the tables are right for any
    // boxes put in front of mdat. Nothing else in `head` may contain "chunk-", or it would become
    // an entry too.
    for (size_t p = head.find("chunk-"); p != std::string::npos; p = head.find("chunk-", p + 1)) offsets.push_back(p);
    return offsets;
}

std::string Stco(const std::vector<uint64_t> &entries)
{
    // The first word is version and flags, the second the entry count. With the 8-byte box header
    // the count sits at byte 12 of the box and the entries start at byte 16, so three entries make
    // 28 bytes.
    std::string s = U32(0) + U32(uint32_t(entries.size()));
    for (uint64_t e : entries) s += U32(uint32_t(e));
    return Box("stco", s);
}
std::string Co64(const std::vector<uint64_t> &entries)
{
    std::string s = U32(0) + U32(uint32_t(entries.size()));
    // This is the same layout as stco with entries twice as wide: three of them make a box of 40
    // bytes, against 28.
    for (uint64_t e : entries) s += U64(e);
    return Box("co64", s);
}

// A track whose sample table holds `table` (plus a sample description in
// front of it, as real files have).
std::string Trak(const std::string &table)
{
    // The stsd declares no entries; it is there so that a reader has to step over a sibling before
    // it meets the offset table. Around a three-entry stco the whole trak comes to 200 bytes.
    const std::string stbl = Box("stbl", Box("stsd", U32(0) + U32(0)) + table);
    return Box("trak", Box("tkhd", std::string(84, '\0')) +
                           Box("mdia", Box("mdhd", std::string(24, '\0')) + Box("minf", stbl)));
}

std::string Moov(const std::string &children)
{
    // The mvhd takes 108 bytes, so the first child starts at byte 116 of moov. With one 200-byte
    // trak the moov is 316 bytes.
    return Box("moov", Box("mvhd", std::string(100, '\0')) + children);
}

// ---- reading boxes back ---------------------------------------------------

struct Found {
    std::string type; // "stco" or "co64"
    // Absolute file positions in table order, widened to 64 bits for both kinds, so that an stco
    // can be compared with the co64 it turned into.
    std::vector<uint64_t> entries;
};

uint64_t Read32(const std::string &d, size_t p)
{
    // The step through uint8_t matters where char is signed: a byte such as 0xF0 would otherwise
    // extend its sign over the higher bits. The caller makes sure that four bytes exist at p.
    return (uint64_t(uint8_t(d[p])) << 24) | (uint64_t(uint8_t(d[p + 1])) << 16) | (uint64_t(uint8_t(d[p + 2])) << 8) |
           uint64_t(uint8_t(d[p + 3]));
}
uint64_t Read64(const std::string &d, size_t p)
{
    return (Read32(d, p) << 32) | Read32(d, p + 4);
}

// Walks the boxes in d[begin, end), which must fill it exactly, and collects
// the chunk offset tables below moov/trak/mdia/minf/stbl.
::testing::AssertionResult Walk(const std::string &d, size_t begin, size_t end, int depth, std::vector<Found> &out)
{
    // `depth` counts the containers already entered and so indexes the name expected next. At
    // depth 5 the walk is inside stbl, the one place where tables are collected; the same names
    // elsewhere are skipped as plain boxes.
    static const char *const kPath[] = {"moov", "trak", "mdia", "minf", "stbl"};
    size_t pos = begin;
    while (pos < end) {
        // A size and a type need 8 bytes. Fewer left over means that the sizes of the siblings do
        // not add up to the size of their parent.
        if (end - pos < 8) return ::testing::AssertionFailure() << "stray bytes at " << pos;
        uint64_t size = Read32(d, pos);
        size_t header = 8;
        if (size == 1) size = Read64(d, pos + 8), header = 16;
        // Size 0 means that the box runs to the end of the enclosing range.
        if (size == 0) size = end - pos;
        const std::string type = d.substr(pos + 4, 4);
        // The lower bound makes every round move forward, and the upper bound keeps pos from
        // passing `end`, where the unsigned `end - pos` would wrap to a huge number.
        if (size < header || size > end - pos)
            return ::testing::AssertionFailure() << type << " at " << pos << " has size " << size;
        if (depth < 5 && type == kPath[depth]) {
            // The child has to fill exactly its own payload, so a parent whose size was not
            // adjusted after a table grew fails here or at one of the checks above.
            if (auto r = Walk(d, pos + header, pos + size, depth + 1, out); !r) return r;
        } else if (depth == 5 && (type == "stco" || type == "co64")) {
            Found f{type, {}};
            const uint64_t count = Read32(d, pos + header + 4);
            const size_t width = type == "co64" ? 8 : 4;
            // The box must end right after its last entry: an stco with three entries needs 8 + 8
            // + 3 * 4 = 28 bytes. Checking this before the loop also keeps a wrong count from
            // reading past the box.
            if (header + 8 + count * width != size)
                return ::testing::AssertionFailure() << type << " size " << size << " for " << count << " entries";
            for (uint64_t i = 0; i < count; ++i) {
                const size_t p = pos + header + 8 + size_t(i) * width;
                f.entries.push_back(width == 8 ? Read64(d, p) : Read32(d, p));
            }
            out.push_back(f);
        }
        pos += size;
    }
    return ::testing::AssertionSuccess();
}

struct TopBox {
    std::string type;
    // The offset is that of the box's size field, and the size includes the header, so offset +
    // size is where the next box starts.
    uint64_t offset, size;
};

std::vector<TopBox> TopLevel(const std::string &d)
{
    std::vector<TopBox> boxes;
    // pos never exceeds the file size, because a box reaching past the end stops the loop before
    // pos moves. Fewer than 8 trailing bytes are ignored.
    for (size_t pos = 0; d.size() - pos >= 8;) {
        uint64_t size = Read32(d, pos);
        if (size == 1) size = Read64(d, pos + 8);
        if (size == 0) size = d.size() - pos;
        // The box is recorded before its size is judged, so a malformed one still appears in the
        // list and in the order that Types builds from it.
        boxes.push_back({d.substr(pos + 4, 4), pos, size});
        if (size < 8 || size > d.size() - pos) break;
        pos += size;
    }
    return boxes;
}

std::string Types(const std::vector<TopBox> &boxes)
{
    std::string s;
    for (const TopBox &b : boxes) s += (s.empty() ? "" : ",") + b.type;
    return s;
}

// The tables of the (last) top-level moov of a file.
::testing::AssertionResult Tables(const std::string &d, std::vector<Found> &out)
{
    out.clear();
    for (const TopBox &b : TopLevel(d))
        if (b.type == "moov") {
            // Clearing again drops the tables of an earlier moov. A file without a moov gives
            // success and an empty list.
            out.clear();
            const size_t header = Read32(d, b.offset) == 1 ? 16 : 8;
            // The walk starts at depth 1 because the header of moov is already behind it.
            if (auto r = Walk(d, b.offset + header, b.offset + b.size, 1, out); !r) return r;
        }
    return ::testing::AssertionSuccess();
}

// ---- files ----------------------------------------------------------------

std::string ReadFile(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened reads as an empty string, not as an error.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void WriteFile(const fs::path &p, const std::string &bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

class FastStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = folder_.path();
        // A fatal failure in SetUp keeps the test body from running, so no test writes to paths
        // built on an empty folder name.
        ASSERT_FALSE(dir_.empty());
    }

    struct Result {
        int code;
        std::string out, err;
    };
    Result Run(const fs::path &in, const fs::path &out)
    {
        // The strings are named locals because argv only borrows their characters; they have to
        // live until FastStartRewrite returns.
        const std::string a = in.string(), b = out.string();
        const char *argv[] = {".", a.c_str(), b.c_str(), nullptr};
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int code = FastStartRewrite(argv);
        // Both captures are closed here, after the call. GoogleTest allows one capture per stream
        // at a time, so an unclosed one would break the next Run in a loop.
        Result r{code, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
        return r;
    }
    // Names of the entries in the test folder.
    std::vector<std::string> Listing() const
    {
        std::vector<std::string> names;
        // The iteration order of a directory is unspecified, hence the sort below. Comparing the
        // complete list also exposes temporary files left behind.
        for (const auto &e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    support::TempFolder folder_{"faststart"};
    fs::path dir_;
};

// ---- layouts --------------------------------------------------------------

struct Layout {
    const char *name;
    std::function<std::string()> make;
    int code;            // expected result
    // False together with code 0 is the case where there was nothing to move: the run succeeds but
    // makes no file.
    bool written;        // an output file is expected
    // Null in the rows that write no output; Layouts leaves such a row before it would use the
    // field.
    const char *order;   // expected top-level order of the output
    // Null when no text is checked. The message may span lines, which then have to follow each
    // other directly.
    const char *message; // expected in stdout + stderr
};

// ftyp, free, mdat, moov with one stco table over three chunks.
std::string Classic(bool co64)
{
    // The head is 72 bytes: 32 of ftyp, 8 of free and 32 of mdat. The chunks sit at 48, 56 and 64,
    // and once the 316-byte moov has moved in front of free, the first is at 364.
    const std::string head = Ftyp() + Box("free", "") + Box("mdat", ChunkPayload(3));
    const auto offsets = ChunkOffsets(head);
    return head + Moov(Trak(co64 ? Co64(offsets) : Stco(offsets)));
}

const Layout kLayouts[] = {
    {"moov after mdat, stco", [] { return Classic(false); }, 0, true, "ftyp,moov,free,mdat", " patching stco atom"},
    {"moov after mdat, co64", [] { return Classic(true); }, 0, true, "ftyp,moov,free,mdat", " patching co64 atom"},
    {"two tracks",
     [] {
         const std::string head = Ftyp() + Box("mdat", ChunkPayload(4));
         const auto o = ChunkOffsets(head);
         // The tracks take alternate chunks and use different entry widths, so a rewrite that
         // stopped after the first table, or handled one width only, would leave wrong offsets.
         return head + Moov(Trak(Stco({o[0], o[2]})) + Trak(Co64({o[1], o[3]})));
     },
     0, true, "ftyp,moov,mdat", nullptr},
    {"64-bit mdat size",
     [] {
         // The 16-byte header puts the first chunk at 48, where a plain mdat would have it at 40.
         const std::string head = Ftyp() + LargeBox("mdat", ChunkPayload(3));
         return head + Moov(Trak(Stco(ChunkOffsets(head))));
     },
     0, true, "ftyp,moov,mdat", nullptr},
    {"64-bit moov size",
     [] {
         const std::string head = Ftyp() + Box("mdat", ChunkPayload(3));
         return head + LargeBox("moov", Box("mvhd", std::string(100, '\0')) + Trak(Stco(ChunkOffsets(head))));
     },
     0, true, "ftyp,moov,mdat", nullptr},
    {"moov size 0 runs to the end",
     [] {
         const std::string head = Ftyp() + Box("mdat", ChunkPayload(2));
         std::string moov = Moov(Trak(Stco(ChunkOffsets(head))));
         // Size 0 is valid only while moov is the last box. Once it stands before mdat it needs
         // its real size, or it would swallow mdat; the expected order with a separate mdat checks
         // this.
         moov.replace(0, 4, U32(0));
         return head + moov;
     },
     0, true, "ftyp,moov,mdat", nullptr},
    {"no ftyp",
     [] {
         const std::string head = Box("mdat", ChunkPayload(3));
         return head + Moov(Trak(Stco(ChunkOffsets(head))));
     },
     0, true, "moov,mdat", nullptr},
    {"bytes before ftyp are dropped",
     [] {
         // The free box is 308 bytes and disappears, so entries move by the moov size less 308.
         // The first chunk goes from 348 to 348 + 316 - 308 = 356.
         const std::string head = Box("free", std::string(300, 'x')) + Ftyp() + Box("mdat", ChunkPayload(3));
         return head + Moov(Trak(Stco(ChunkOffsets(head))));
     },
     0, true, "ftyp,moov,mdat", nullptr},
    {"stco text inside udta",
     [] {
         // The type in the udta below is split into two literals because "c" is a hex digit and
         // would otherwise be read as part of the \xa9 escape.
         const std::string head = Ftyp() + Box("mdat", ChunkPayload(2));
         // Text that reads like a table: a byte scan would "patch" it.
         const std::string udta = Box("udta", Box("\xa9"
                                                  "cmt",
                                                  "xxxxstco" + U32(0) + U32(1) + U32(7)));
         // The udta stands before the trak, so a scan for the bytes "stco" would meet the false
         // table first.
         return head + Moov(udta + Trak(Stco(ChunkOffsets(head))));
     },
     0, true, "ftyp,moov,mdat", nullptr},
    {"moov already first", [] { return Ftyp() + Moov(Trak(Stco({100}))) + Box("mdat", ChunkPayload(2)); }, 0, false,
     nullptr, "last atom in file was not a moov atom"},
    {"mdat size 0 after moov", [] { return Ftyp() + Moov(Trak(Stco({100}))) + U32(0) + "mdat" + ChunkPayload(2); }, 0,
     false, nullptr, "last atom in file was not a moov atom"},
    {"empty input", [] { return std::string(); }, 0, false, nullptr, "last atom in file was not a moov atom"},
    {"not an ISO file", [] { return std::string("RIFF\0\0\0\0WAVEfmt ", 16) + std::string(64, '\0'); }, 0, false,
     nullptr, "encountered non-QT top-level atom (is this a QuickTime file?)\nlast atom in file was not a moov atom"},
    {"mdat runs past the end of the file", [] { return Ftyp() + U32(1000) + "mdat" + ChunkPayload(3); }, 1, false,
     nullptr, "runs past the end of the file"},
    {"moov runs past the end of the file",
     [] {
         const std::string s = Classic(false);
         // One missing byte is enough: the moov header still says 316, but only 315 bytes are
         // left.
         return s.substr(0, s.size() - 1);
     },
     1, false, nullptr, "runs past the end of the file"},
    {"box size below 8", [] { return Ftyp() + U32(5) + "free" + Box("mdat", "") + Moov(""); }, 1, false, nullptr,
     "invalid size"},
    {"64-bit size below 16", [] { return Ftyp() + U32(1) + "mdat" + U64(12) + Moov(""); }, 1, false, nullptr,
     "invalid size"},
    {"stco count past its box",
     [] {
         const std::string head = Ftyp() + Box("mdat", ChunkPayload(2));
         std::string stco = Stco(ChunkOffsets(head));
         // Byte 12 is the entry count. A thousand entries would need 4016 bytes, while this box
         // has 24.
         stco.replace(12, 4, U32(1000));
         return head + Moov(Trak(stco));
     },
     1, false, nullptr, " bad atom size/element count"},
    {"trak larger than moov",
     [] {
         const std::string head = Ftyp() + Box("mdat", ChunkPayload(2));
         std::string moov = Moov(Trak(Stco(ChunkOffsets(head))));
         moov.replace(8 + 108, 4, U32(100000)); // the trak's size field
         return head + moov;
     },
     1, false, nullptr, " bad atom size"},
    {"compressed moov", [] { return Ftyp() + Box("mdat", "") + Box("moov", Box("cmov", std::string(16, '\0'))); }, 1,
     false, nullptr, "does not support compressed moov atoms"},
};

// The chunk that entry i of table t points at in `in` must be what the same
// entry points at in `out`.
void ExpectSameChunks(const std::string &in, const std::string &out)
{
    // Table order and entry order have to survive the rewrite, since both are matched by index.
    // The type is not compared, so an stco that became co64 still passes.
    std::vector<Found> before, after;
    ASSERT_TRUE(Tables(in, before));
    ASSERT_TRUE(Tables(out, after));
    ASSERT_EQ(before.size(), after.size());
    for (size_t t = 0; t < before.size(); ++t) {
        ASSERT_EQ(before[t].entries.size(), after[t].entries.size());
        for (size_t i = 0; i < before[t].entries.size(); ++i) {
            const uint64_t a = before[t].entries[i], b = after[t].entries[i];
            // substr throws when it starts past the end, so a wild offset is reported here as a
            // failure with its table and entry.
            ASSERT_LE(b + 8, out.size()) << "table " << t << " entry " << i;
            EXPECT_EQ(in.substr(a, 8), out.substr(b, 8)) << "table " << t << " entry " << i;
        }
    }
}

} // namespace

TEST_F(FastStart, Layouts)
{
    for (const Layout &row : kLayouts) {
        SCOPED_TRACE(row.name);
        const fs::path in = dir_ / "in.mp4", out = dir_ / "out.mp4";
        // The rows share one pair of names. Without the removal, the output of an earlier row
        // could pass for the result of this one.
        fs::remove(out);
        const std::string bytes = row.make();
        WriteFile(in, bytes);
        const Result r = Run(in, out);
        EXPECT_EQ(r.code, row.code) << r.out << r.err;
        if (row.message) {
            EXPECT_NE((r.out + r.err).find(row.message), std::string::npos) << r.out << r.err;
        }
        EXPECT_EQ(ReadFile(in), bytes) << "input changed";
        const std::vector<std::string> expected =
            row.written ? std::vector<std::string>{"in.mp4", "out.mp4"} : std::vector<std::string>{"in.mp4"};
        EXPECT_EQ(Listing(), expected);
        // A missing output was already reported by the listing check, so the row ends here instead
        // of adding failures about an empty file.
        if (!row.written || !fs::exists(out)) continue;
        const std::string result = ReadFile(out);
        EXPECT_EQ(Types(TopLevel(result)), row.order);
        ExpectSameChunks(bytes, result);
    }
}

// ftyp, free, mdat, moov -> ftyp, moov, free, mdat: same length, every entry
// up by the moov size, and the bytes between ftyp and moov unchanged.
TEST_F(FastStart, MovesEveryOffsetByTheMoovSize)
{
    const std::string head = Ftyp() + Box("free", "") + Box("mdat", ChunkPayload(5));
    const auto offsets = ChunkOffsets(head);
    const std::string moov = Moov(Trak(Stco(offsets)));
    WriteFile(dir_ / "in.mp4", head + moov);
    ASSERT_EQ(Run(dir_ / "in.mp4", dir_ / "out.mp4").code, 0);
    const std::string out = ReadFile(dir_ / "out.mp4");
    ASSERT_EQ(out.size(), head.size() + moov.size());
    EXPECT_EQ(out.substr(0, Ftyp().size()), Ftyp());
    EXPECT_EQ(out.substr(Ftyp().size() + moov.size()), head.substr(Ftyp().size()));
    std::vector<Found> tables;
    ASSERT_TRUE(Tables(out, tables));
    ASSERT_EQ(tables.size(), 1u);
    // With five chunks the moov is 324 bytes, so the first entry goes from 48 to 372.
    for (size_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(tables[0].entries[i], offsets[i] + moov.size());
}

// Offsets that would pass 4 GiB: the table becomes co64 instead of wrapping,
// moov and every enclosing box grow, and every offset (of the other track too)
// moves by the grown moov size.
TEST_F(FastStart, StcoThatWouldOverflowBecomesCo64)
{
    const std::string head = Ftyp() + Box("mdat", ChunkPayload(3));
    const auto o = ChunkOffsets(head);
    // An stco entry can reach 4294967295, just 15 more than this value, so adding any moov size
    // overflows it. The chunk itself does not exist, which is why this test compares numbers and
    // not chunk contents.
    const uint64_t high = 0xFFFFFFF0u; // beyond the file: only the arithmetic matters
    const std::string udta = Box("udta", Box("name", "track"));
    const std::string moov = Moov(Trak(Stco({o[0], high, o[1]})) + udta + Trak(Stco({o[2]})));
    const std::string in = head + moov;
    WriteFile(dir_ / "in.mp4", in);
    const Result r = Run(dir_ / "in.mp4", dir_ / "out.mp4");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string out = ReadFile(dir_ / "out.mp4");
    // The moov grows from 529 to 541 bytes, so the first chunk goes from 40 to 581. Adding the old
    // size would leave every offset 12 bytes short.
    const uint64_t new_moov = moov.size() + 3 * 4; // three entries now 8 bytes wide
    EXPECT_EQ(out.size(), in.size() + 12);
    const auto boxes = TopLevel(out);
    ASSERT_EQ(Types(boxes), "ftyp,moov,mdat");
    EXPECT_EQ(boxes[1].size, new_moov);
    std::vector<Found> tables;
    ASSERT_TRUE(Tables(out, tables)); // every box size adds up
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0].type, "co64");
    EXPECT_EQ(tables[0].entries, (std::vector<uint64_t>{o[0] + new_moov, high + new_moov, o[1] + new_moov}));
    // The other track's one entry, 56 + 541 = 597, still fits in 32 bits, so its table keeps its
    // type and its width.
    EXPECT_EQ(tables[1].type, "stco");
    EXPECT_EQ(tables[1].entries, (std::vector<uint64_t>{o[2] + new_moov}));
    // The search finds the type, and the box begins 4 bytes earlier at its size field. The udta
    // holds no offsets and has to come through byte for byte.
    EXPECT_EQ(out.substr(out.find("udta") - 4, udta.size()), udta);
    EXPECT_EQ(out.substr(Ftyp().size() + new_moov + 8, 24), ChunkPayload(3));
}

TEST_F(FastStart, RefusesTheSameFile)
{
    const std::string bytes = Classic(false);
    // The folder has to exist because the system resolves "sub/.." step by step, and a missing
    // "sub" would make the path fail for another reason.
    fs::create_directory(dir_ / "sub");
    WriteFile(dir_ / "in.mp4", bytes);
    // A hard link has a path of its own and nothing to resolve, so only the identity of the file,
    // not a comparison of paths, can tell that it is the input.
    fs::create_hard_link(dir_ / "in.mp4", dir_ / "link.mp4");
    fs::create_symlink(dir_ / "in.mp4", dir_ / "sym.mp4");
    const struct {
        const char *name;
        fs::path out;
    } rows[] = {
        {"identical string", dir_ / "in.mp4"},
        {"dot segment", dir_ / "." / "in.mp4"},
        {"dot-dot segment", dir_ / "sub" / ".." / "in.mp4"},
        {"hard link", dir_ / "link.mp4"},
        {"symbolic link", dir_ / "sym.mp4"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const Result r = Run(dir_ / "in.mp4", row.out);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "input and output files need to be different\n");
        // Opening the output for writing would have emptied the input, so the refusal has to come
        // before that.
        EXPECT_EQ(ReadFile(dir_ / "in.mp4"), bytes);
    }
}

// An existing target is replaced only by a complete file; a failure leaves it
// as it was, and no partial file stays behind either way.
TEST_F(FastStart, TargetReplacedOnlyWhenComplete)
{
    const std::string good = Classic(false);
    std::string broken = good.substr(0, good.size() - 1);
    WriteFile(dir_ / "good.mp4", good);
    WriteFile(dir_ / "broken.mp4", broken);
    fs::create_directory(dir_ / "folder.mp4");
    // The file inside shows whether the folder and its contents survived the failed attempt.
    WriteFile(dir_ / "folder.mp4" / "keep", "keep");
    const struct {
        const char *name;
        const char *input;
        const char *target;
        int code;
        bool replaced;
    } rows[] = {
        {"broken input", "broken.mp4", "target.mp4", 1, false},
        {"target is a folder", "good.mp4", "folder.mp4", 1, false},
        {"good input", "good.mp4", "target.mp4", 0, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path target = dir_ / row.target;
        // The old content is what a failed run has to leave in place and a successful one has to
        // replace.
        if (!fs::is_directory(target)) WriteFile(target, "OLD");
        const Result r = Run(dir_ / row.input, target);
        EXPECT_EQ(r.code, row.code) << r.out << r.err;
        if (row.replaced) {
            EXPECT_EQ(Types(TopLevel(ReadFile(target))), "ftyp,moov,free,mdat");
        } else if (fs::is_directory(target)) {
            EXPECT_EQ(ReadFile(target / "keep"), "keep");
        } else {
            EXPECT_EQ(ReadFile(target), "OLD");
        }
        for (const std::string &name : Listing()) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
        // The next row starts without a target. After the folder row there is none, and remove
        // then simply returns false.
        fs::remove(dir_ / "target.mp4");
    }
    // The file gets the usual permissions, not those of a private temporary.
    const Result r = Run(dir_ / "good.mp4", dir_ / "fresh.mp4");
    ASSERT_EQ(r.code, 0);
    // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives the
    // expected mode 0644.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "fresh.mp4").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(FastStart, MissingInputOrOutputFolder)
{
    const Result missing = Run(dir_ / "none.mp4", dir_ / "out.mp4");
    EXPECT_EQ(missing.code, 1);
    // The message has to name the path that failed, so that a user can tell a bad input from a bad
    // output. The system's own words after the colon are not checked.
    EXPECT_NE(missing.err.find((dir_ / "none.mp4").string() + ": "), std::string::npos) << missing.err;
    WriteFile(dir_ / "in.mp4", Classic(false));
    const fs::path out = dir_ / "no-such-folder" / "out.mp4";
    const Result nofolder = Run(dir_ / "in.mp4", out);
    EXPECT_EQ(nofolder.code, 1);
    EXPECT_NE(nofolder.err.find(out.string() + ": "), std::string::npos) << nofolder.err;
}

// A real MP4 written by the libraries still opens and decodes completely after
// the rewrite, with the index first.
TEST_F(FastStart, GeneratedMp4StillDecodes)
{
    ASSERT_TRUE(media::RequireMedia(media::kVideoAudioMp4));
    const std::string in = media::MediaPath(media::kVideoAudioMp4);
    const fs::path out = dir_ / "out.mp4";
    ASSERT_EQ(Run(in, out).code, 0);
    EXPECT_EQ(media::TopLevelBoxes(out.string()), (std::vector<std::string>{"ftyp", "moov", "free", "mdat"}));
    // Nothing is dropped before ftyp and no table is widened here, so moving the index changes the
    // order of the bytes but not their number.
    EXPECT_EQ(fs::file_size(out), fs::file_size(in));
    const media::MediaInfo before = media::ProbeFile(in), after = media::ProbeFile(out.string());
    ASSERT_TRUE(after.opened) << after.error;
    ASSERT_EQ(after.streams.size(), before.streams.size());
    for (size_t i = 0; i < after.streams.size(); ++i) {
        SCOPED_TRACE(after.streams[i].codec_type);
        EXPECT_EQ(after.streams[i].decode_errors, 0);
        EXPECT_GT(after.streams[i].frames, 0);
        // Decoding without errors is not enough: the counts and the luma values are held against
        // those of the source, so that lost or exchanged data shows too.
        EXPECT_EQ(after.streams[i].frames, before.streams[i].frames);
        EXPECT_EQ(after.streams[i].samples, before.streams[i].samples);
        EXPECT_EQ(after.streams[i].luma, before.streams[i].luma);
    }
}

namespace {

// What the library call logs while it lives: everything, and the errors.
struct LogLines {
    support::LogCapture capture{AV_LOG_TRACE};
    std::string all() const { return support::LogCapture::Snapshot(); }
    std::string errors() const
    {
        std::string text;
        // FFmpeg levels fall as severity rises, so "at most AV_LOG_ERROR" takes errors together
        // with fatal and panic lines.
        for (const support::LogCapture::Line &line : support::LogCapture::Lines())
            if (line.level <= AV_LOG_ERROR) text += line.text;
        return text;
    }
};

} // namespace

// The library call on every layout: the same outcome as the command line,
// told as a status with the first failure line as its reason, and nothing on
// standard output or error.
TEST_F(FastStart, LibraryCallReportsThroughTheLog)
{
    for (const Layout &row : kLayouts) {
        SCOPED_TRACE(row.name);
        const fs::path in = dir_ / "in.mp4", out = dir_ / "out.mp4";
        fs::remove(out);
        WriteFile(in, row.make());
        FastStartResult result;
        std::string log, errors;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        {
            // The log texts are copied out while the capture is alive, and the block ends it
            // before the results are judged.
            LogLines lines;
            result = FastStartRewriteFile(in.string(), out.string());
            log = lines.all();
            errors = lines.errors();
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        // The command line returns 0 both for a written file and for nothing to do; the status
        // tells them apart.
        const FastStartStatus expected = row.code != 0 ? FastStartStatus::Error
                                         : row.written ? FastStartStatus::Written
                                                       : FastStartStatus::AlreadyFirst;
        EXPECT_EQ(result.status, expected) << log;
        EXPECT_EQ(fs::exists(out), row.written);
        if (row.message) {
            EXPECT_NE(log.find(row.message), std::string::npos) << log;
        }
        if (expected == FastStartStatus::Error) {
            // The reason is the first error line without its spaces and newline.
            ASSERT_FALSE(result.reason.empty());
            EXPECT_EQ(result.reason.find('\n'), std::string::npos);
            EXPECT_NE(result.reason[0], ' ');
            // The reason must start at the first character that is not a space. For an error text
            // that begins " bad atom size" both sides are 1; a reason taken from a later line
            // would be found further on.
            EXPECT_EQ(errors.find(result.reason), errors.find_first_not_of(' ')) << errors;
        } else {
            EXPECT_EQ(errors, "");
            EXPECT_EQ(result.reason, "");
        }
    }
}

// A raised cancel flag stops the copy: an error, the target as it was and
// no partial file.
TEST_F(FastStart, CancelFlagStopsTheCopy)
{
    WriteFile(dir_ / "in.mp4", Classic(false));
    WriteFile(dir_ / "out.mp4", "OLD");
    // The flag is up before the call starts, so the outcome does not depend on timing.
    std::atomic<bool> cancel{true};
    LogLines lines;
    const FastStartResult result =
        FastStartRewriteFile((dir_ / "in.mp4").string(), (dir_ / "out.mp4").string(), &cancel);
    EXPECT_EQ(result.status, FastStartStatus::Error);
    EXPECT_FALSE(result.reason.empty());
    EXPECT_EQ(ReadFile(dir_ / "out.mp4"), "OLD");
    EXPECT_EQ(Listing(), (std::vector<std::string>{"in.mp4", "out.mp4"}));
    // The same call succeeds once the flag is down, which shows that the flag caused the error and
    // that the cancelled run left nothing in the way of a retry.
    cancel = false;
    EXPECT_EQ(FastStartRewriteFile((dir_ / "in.mp4").string(), (dir_ / "out.mp4").string(), &cancel).status,
              FastStartStatus::Written);
    EXPECT_EQ(Types(TopLevel(ReadFile(dir_ / "out.mp4"))), "ftyp,moov,free,mdat");
}

TEST_F(FastStart, FrontDoor)
{
    WriteFile(dir_ / "in.mp4", Classic(false));
    const std::string tool = std::string(VELMORA_BIN_DIR) + "/velmora-faststart";
    auto status = [&](const std::string &args) {
        const int s = std::system((tool + " " + args + " >/dev/null 2>&1").c_str());
        // system() returns a wait status, not an exit code. A shell that did not exit normally
        // becomes -1, which matches none of the expected codes.
        return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    };
    // The command goes through a shell, so the quotes keep a folder name with spaces in one
    // argument.
    const std::string in = "'" + (dir_ / "in.mp4").string() + "'", out = "'" + (dir_ / "out.mp4").string() + "'";
    EXPECT_EQ(status(in + " " + out), 0);
    EXPECT_EQ(Types(TopLevel(ReadFile(dir_ / "out.mp4"))), "ftyp,moov,free,mdat");
    // Wrong usage exits with 2, apart from the 1 of a rewrite that failed.
    EXPECT_EQ(status(in), 2);
}
