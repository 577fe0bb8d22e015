// The end of a job: the move of the result into the chosen folder without
// ever replacing a file the user keeps.
#include "job/job.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

extern "C" {
#include <libavutil/log.h>
}

#include "job/faststart.h"
#include "job/files.h"

namespace {

// Logs a failure and keeps it as the reason when none was given yet.
void Failed(std::string *reason, const std::string &text)
{
    av_log(nullptr, AV_LOG_ERROR, "%s\n", text.c_str());
    if (reason && reason->empty()) *reason = text;
}

std::string KeptReason(const std::string &target)
{
    return "The output " + target + " appeared while the job ran and is kept.";
}

// Copies source to a partial file beside target and moves it into place.
// On failure the target is as it was and no partial file is left.
bool CopyIntoPlace(const std::string &source, const std::string &target, const std::atomic<bool> *cancel, bool replace,
                   std::string *reason)
{
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        Failed(reason, "Cannot read " + source + ": " + SystemErrorText(errno));
        return false;
    }
    PartialFile part(target);
    std::vector<uint8_t> buffer(size_t(1) << 20);
    const off_t size = lseek(in, 0, SEEK_END);
    CopyEnd end = CopyEnd::ReadFailed;
    if (size >= 0 && part.Create()) end = CopyBlocks(in, 0, uint64_t(size), part.fd(), buffer, cancel);
    const int copyError = errno;
    close(in);
    if (end == CopyEnd::Cancelled) {
        Failed(reason, "Stopped before " + target + " was written.");
        return false;
    }
    if (end != CopyEnd::Done) {
        Failed(reason, "Cannot write " + target + ": " + SystemErrorText(copyError));
        return false;
    }
    if (!part.Commit(replace)) {
        Failed(reason, errno == EEXIST && !replace ? KeptReason(target)
                                                   : "Cannot write " + target + ": " + SystemErrorText(errno));
        return false;
    }
    return true;
}

bool PublishJobResult(const std::string &temporary, const std::string &target, std::string *reason,
                      const std::atomic<bool> *cancel, bool replace)
{
    const FastStartResult rewrite = FastStartRewriteFile(temporary, target, cancel, replace);
    if (rewrite.status == FastStartStatus::OutputExists) {
        Failed(reason, KeptReason(target));
        return false;
    }
    if (rewrite.status == FastStartStatus::Error) {
        if (reason && reason->empty()) *reason = rewrite.reason;
        return false;
    }
    if (rewrite.status == FastStartStatus::Written) return true;
    // The index already stands first: the file itself becomes the target.
    if (cancel && cancel->load(std::memory_order_relaxed)) {
        Failed(reason, "Stopped before " + target + " was written.");
        return false;
    }
    // Same file system: one atomic move. Else a copy through a partial file.
    if (MoveIntoPlace(temporary, target, replace)) return true;
    if (errno == EEXIST && !replace) {
        Failed(reason, KeptReason(target));
        return false;
    }
    if (errno != EXDEV) {
        Failed(reason, "Cannot move the result to " + target + ": " + SystemErrorText(errno));
        return false;
    }
    return CopyIntoPlace(temporary, target, cancel, replace, reason);
}
