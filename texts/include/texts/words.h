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

} // namespace texts
