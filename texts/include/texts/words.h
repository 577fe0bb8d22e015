// The words of Velmora's front ends in the user's language: the choice of
// that language and the wording of a job's failure. One catalogue for
// velmora-convert and the dialog: the Chinese texts are the source, other
// languages are translations built into the program (:/i18n).
#pragma once

#include <QLocale>
#include <QString>

#include <functional>
#include <memory>

#include "job/failure.h"

class QTranslator;

namespace texts {

// The language of the source texts, and the one shown when no language of
// the user's has a translation.
inline constexpr const char *kSourceLanguage = "zh_CN";
inline constexpr const char *kFallbackLanguage = "en";

// The built-in translation of `language` (":/i18n/velmora_en.qm").
QString TranslationFile(const QString &language);

// The language to show for `locale` (the user's: QLocale::system(), which
// reads LANGUAGE, LC_ALL, LC_MESSAGES and LANG): the first of its UI
// languages that is Chinese (of any region: the source texts, "zh_CN") or
// has a translation ("en"); English when none does, and for the C locale,
// whose LANGUAGE list does not count.
QString UiLanguage(const QLocale &locale);

// How a text of the catalogue is looked up: its context and source text
// give the text in the language shown.
using Translate = std::function<QString(const char *context, const char *source)>;

// One language's catalogue for a program without a QCoreApplication
// (velmora-convert): the source texts for Chinese, else the translation.
class Catalogue {
public:
    explicit Catalogue(const QString &language);
    ~Catalogue();
    Catalogue(const Catalogue &) = delete;
    Catalogue &operator=(const Catalogue &) = delete;

    // The catalogue of UiLanguage(QLocale::system()), loaded on first use.
    static const Catalogue &System();

    bool chinese() const { return m_chinese; }
    // The text in this language; the source text when it has none.
    QString translate(const char *context, const char *source) const;
    Translate translator() const;

private:
    bool m_chinese = true;
    std::unique_ptr<QTranslator> m_translator;
};

// A job's failure in words: one or two sentences, with `path` (the file or
// folder concerned) where the code names one, and `detail` (the system's
// or the libraries' words) only after a lead of its own ("The media
// libraries reported: ..."). Empty for JobFailure::None.
QString FailureText(JobFailure failure, const QString &path, const QString &detail, const Translate &translate);

// What velmora-convert can do about a result that exists already (its
// --overwrite and --skip-existing).
QString ExistingTargetHint(const Translate &translate);
// What velmora-convert can do about a folder given as an input (its --tree).
QString FolderInputHint(const Translate &translate);

// velmora-convert's own sentences to a person (its usage mistakes, the
// batch's messages and summary, the live progress line). %1, %2... stand for
// the values, filled in by the caller: paths, numbers, option names, the
// system's words.
enum class ConvertMessage {
    // Usage mistakes.
    FileReadsAsOptions, // %1 the file
    FolderGivenTwice,
    OverwriteOrSkip,
    JobsNeedsNumber, // %1 the largest, %2 the value given
    RootNeedsFolder,
    FromGivenTwice,
    FromNeedsFile,
    StallNeedsSeconds, // %1 the largest, %2 the value given
    ShardNeedsSlice,   // %1 the value given
    LogNeedsFile,
    SizeNeedsSize,    // %1 the value given
    OptionNeedsValue, // %1 the option
    UnknownOption,    // %1 the option
    NeedsFolderForm,  // %1 the option
    RootNeedsTree,
    NullNeedsList,
    FolderNeedsFolder,
    NoInput,
    NoInputAndFolder,
    NoFolder,
    TooManyOperands,
    EmptyName,
    EmptyInput,
    // A NAME or an OUTPUT whose extension is not the result's.
    VideoResult,   // %1 the input, %2 the result's name
    VideoResultIn, // ... and %3 its folder
    AudioResult,
    AudioResultIn,
    // Inputs and folders.
    CannotReadList,   // %1 the list, %2 the system's words
    CannotReadFolder, // %1 the system's words
    CannotMakeFolder, // %1 the system's words
    NotAFolder,
    LinkBack,         // %1 the folder that holds the link
    OutsideRoot,      // %1 the root
    NameTaken,        // %1 the result, %2 the input that keeps it
    CannotOpenLog,    // %1 the log file, %2 the system's words
    CannotKeepErrors, // %1 the system's words
    // The batch's workers.
    CannotStart,     // %1 the program, %2 the system's words
    Stalled,         // %1 seconds
    EndedBySignal,   // %1 the signal's number, %2 its description
    EndedWithStatus, // %1 the exit status
    // The summary: %1 inputs, %2 converted, %3 skipped, %4 failed (for one
    // input its own text); after a stop, %1 stopped, %2 not started, %3
    // the signal's name.
    Summary,
    SummaryOfOne,
    SummaryStopped,
    // The live progress line: %1 a clock.
    Elapsed,
    Left,
};

QString ConvertText(ConvertMessage message, const Translate &translate);

} // namespace texts
