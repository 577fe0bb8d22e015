// Fast-start rewriter: copies an ISO base media file (MP4, M4A) whose movie
// index (the `moov` box) comes last into a new file with `moov` moved right
// behind `ftyp`, so that a player can start before it has the whole file.
// Works on the file's bytes alone, without the media libraries.
#pragma once

#include <atomic>
#include <string>

// vector[0] is ignored (a program name), vector[1] is the input path,
// vector[2] the output path; no further entries are read.
//
// Returns 0 when the output was written, and also when there is nothing to
// do because the last top-level box of the input is not `moov` ("last atom in
// file was not a moov atom" on standard output): then no output file is
// created or changed, and the caller keeps the input as it is. Returns 1 on
// any error, after a message on standard output or standard error.
//
// The output is written as a PartialFile in the output's folder (a file
// without a name where the file system allows it, else a hidden
// ".NAME.XXXXXXXX.part" created exclusively), flushed to disk and put in
// place only when complete: on failure an existing output file is left
// untouched and no partial file remains. FastStartRewrite first removes the
// named partial files that killed runs left in that folder
// (SweepPartialFiles). A write past the file-size limit fails (EFBIG, when
// SIGXFSZ is ignored) with "OUTPUT: File too large: the file-size limit was
// reached". The input is never modified.
// Input and output naming one file (same device and inode, whatever the
// spelling) are refused with "input and output files need to be different".
//
// The layout written is: `ftyp`, the patched `moov`, then every byte of the
// input from the end of `ftyp` up to the start of `moov`; bytes in front of
// `ftyp` are dropped. Every chunk offset (`stco`, `co64` inside
// moov/trak/mdia/minf/stbl) moves by the same amount; a `stco` table whose
// moved offsets no longer fit in 32 bits becomes a `co64` table, and the
// enclosing boxes grow to match.
//
// Progress lines go to standard output (FastStartRewrite). Stateless; every path closes what it
// opened and frees what it allocated. Memory: the `moov` and `ftyp` boxes plus
// one copy buffer of at most 32 MiB. A raised `cancel` flag (when given)
// stops the copy between blocks: 1 after "stopped before the copy was
// complete", the output as it was and no partial file.
int FastStartRewrite(const char *const *vector, const std::atomic<bool> *cancel = nullptr);

// The same rewrite as a library call: the lines go to av_log (steps at
// verbose level, failures at error level), never to standard output or
// error. A raised `cancel` flag (when given) stops the copy between blocks
// (an Error; the output is then as it was). Without `replace` an existing
// output is never replaced, also one that appears while the rewrite runs
// (OutputExists).
enum class FastStartStatus {
    Written,      // the output now holds the rewritten file
    AlreadyFirst, // nothing to do: the last top-level box is not moov; no output written
    Error,        // nothing written; reason says why
    OutputExists, // nothing written: the output exists and was not to be replaced
};
struct FastStartResult {
    FastStartStatus status = FastStartStatus::Error;
    std::string reason; // the first failure line, without its newline (empty unless Error)
    int error = 0;      // the system error (errno) of that failure, 0 when it was none
};
FastStartResult FastStartRewriteFile(const std::string &input, const std::string &output,
                                     const std::atomic<bool> *cancel = nullptr, bool replace = true);
