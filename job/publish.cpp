// The end of a job: the move of the result into the chosen folder.
#include "job/job.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

// Copies source to a partial file beside target and renames it over target.
// On failure the target is as it was and no partial file is left.
bool CopyIntoPlace(const std::string &source, const std::string &target, const std::atomic<bool> *cancel,
                   std::string *reason)
{
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        Failed(reason, "Cannot read " + source + ": " + std::strerror(errno));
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
    if (end != CopyEnd::Done || !part.Commit()) {
        Failed(reason, "Cannot write " + target + ": " + std::strerror(end != CopyEnd::Done ? copyError : errno));
        return false;
    }
    return true;
}

} // namespace

bool PublishJobResult(const std::string &temporary, const std::string &target, std::string *reason,
                      const std::atomic<bool> *cancel)
{
    const FastStartResult rewrite = FastStartRewriteFile(temporary, target, cancel);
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
    // Same file system: one atomic rename. Else a copy through a partial file.
    if (rename(temporary.c_str(), target.c_str()) == 0) return true;
    if (errno != EXDEV) {
        Failed(reason, "Cannot move the result to " + target + ": " + std::strerror(errno));
        return false;
    }
    return CopyIntoPlace(temporary, target, cancel, reason);
}
