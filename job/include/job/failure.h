// Why a job failed, as a code. The job hands back the code with the path it
// concerns and the system's or the libraries' detail; each front end words
// it in its user's language (velmora-convert and the dialog, from one
// catalogue). Saved state and machine lines keep the code's token, never a
// worded text.
#pragma once

#include <string>

enum class JobFailure {
    None,                    // no failure
    InputNotFound,           // no file of that name (also one removed while the job ran)
    InputUnreadable,         // the system refused to open or read it; detail: the system's words
    InputIsFolder,           // a folder, not a file
    InputNotRegular,         // a pipe, a device or a socket
    NotMedia,                // no known format, streams that cannot be analysed, or no audio or video
    NoDecoder,               // a known kind of file whose streams no decoder here reads; detail: what is missing
    NothingReadable,         // too much of the input could not be decoded, or nothing at all
    OutputFolderMissing,     // the output folder does not exist
    OutputNotFolder,         // the output "folder" is a file
    OutputFolderReadOnly,    // the output folder is on a read-only file system
    OutputFolderNotWritable, // no permission to create a file in the output folder; detail: the system's words
    BadName,                 // the output name is not a plain file name (path: the printable name)
    NameTooLong,             // the output name is longer than the folder allows (detail: the limit in bytes)
    TemporaryFolder,         // the temporary folder cannot be made (path: its base); detail: the system's words
    DiskFullTemporary,       // the temporary folder's file system is full
    DiskFullOutput,          // the output folder's file system is full
    FileSizeLimit,           // a write went past the file-size limit (ulimit -f)
    OutOfMemory,             // memory ran out
    TargetAppeared,          // a file of the result's name appeared while the job ran and is kept
    TargetExists,            // a file of the result's name was there and is not to be replaced
    OutputIsInput,           // the result would be the input file itself
    InputChanged,            // the input was changed while it was converted
    ResultUnreadable,        // what the engine wrote cannot be read back; detail: the libraries' words
    ResultIncomplete,        // the result lacks the video or the audio the input has (detail: "video" or "audio")
    ResultTooLong,           // the result lasts longer than the input allows
    WriteFailed,             // the result could not be written into the output folder; detail: the system's words
    Stopped,                 // a stop request ended the job
    EngineError,             // the conversion failed; detail: the libraries' words
};

// The stable token of a code, used by machine lines and saved state:
// "not-found", "disk-full", "stopped"... Empty for None.
const char *JobFailureToken(JobFailure failure);
// The code of a token; false for any other text (the code is then None).
bool ParseJobFailureToken(const std::string &token, JobFailure *failure);

// A failure with what it concerns, as the job's pieces hand it back.
struct JobProblem {
    JobFailure failure = JobFailure::None;
    std::string path;   // the file or folder concerned (empty when none)
    std::string detail; // the system's or the libraries' words, one line (empty when none)
    std::string reason; // the failure in English, for the log
    explicit operator bool() const { return failure != JobFailure::None; }
};
