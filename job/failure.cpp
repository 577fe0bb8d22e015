// The tokens of the job's failure codes.
#include "job/failure.h"

namespace {

// One row pairs a code with its text; both lookups below scan the same rows, so a code added here
// works in both directions.
struct Token {
    JobFailure failure;
    const char *token;
};

// Stable: machine lines and saved queues hold them. Add, never rename.
constexpr Token kTokens[] = {
    {JobFailure::InputNotFound, "not-found"},
    {JobFailure::InputUnreadable, "unreadable"},
    {JobFailure::InputIsFolder, "input-is-folder"},
    {JobFailure::InputNotRegular, "not-regular-file"},
    {JobFailure::NotMedia, "not-media"},
    {JobFailure::NoDecoder, "no-decoder"},
    {JobFailure::NothingReadable, "nothing-readable"},
    {JobFailure::OutputFolderMissing, "folder-missing"},
    {JobFailure::OutputNotFolder, "not-a-folder"},
    {JobFailure::OutputFolderReadOnly, "read-only"},
    {JobFailure::OutputFolderNotWritable, "not-writable"},
    {JobFailure::BadName, "bad-name"},
    {JobFailure::NameTooLong, "name-too-long"},
    {JobFailure::TemporaryFolder, "temporary-folder"},
    {JobFailure::DiskFullTemporary, "disk-full-temporary"},
    {JobFailure::DiskFullOutput, "disk-full"},
    {JobFailure::FileSizeLimit, "file-size-limit"},
    {JobFailure::OutOfMemory, "out-of-memory"},
    {JobFailure::TargetAppeared, "target-appeared"},
    {JobFailure::TargetExists, "target-exists"},
    {JobFailure::OutputIsInput, "output-is-input"},
    {JobFailure::InputChanged, "input-changed"},
    {JobFailure::ResultUnreadable, "result-unreadable"},
    {JobFailure::ResultIncomplete, "result-incomplete"},
    {JobFailure::ResultTooLong, "result-too-long"},
    {JobFailure::WriteFailed, "write-failed"},
    {JobFailure::Stopped, "stopped"},
    {JobFailure::EngineError, "engine-error"},
};

} // namespace

// Returns a pointer to a string literal, which stays valid for the whole run and must not be
// freed.
const char *JobFailureToken(JobFailure failure)
{
    for (const Token &entry : kTokens)
        if (entry.failure == failure) return entry.token;
    // Reached by a value without a row, such as JobFailure::None; the result is still a non-null
    // pointer.
    return "";
}

// Inverse of JobFailureToken for codes in the table. Writes *failure on both outcomes, so the
// pointer must not be null and an earlier value is not kept.
bool ParseJobFailureToken(const std::string &token, JobFailure *failure)
{
    // Compares whole strings, case included: "disk-full" passes over the earlier row
    // "disk-full-temporary" and yields DiskFullOutput.
    for (const Token &entry : kTokens)
        if (token == entry.token) {
            *failure = entry.failure;
            return true;
        }
    *failure = JobFailure::None;
    // False separates an unknown token from a parsed one, as no row maps to None.
    return false;
}
