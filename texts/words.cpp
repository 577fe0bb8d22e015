/*
 * Turns codes into sentences for the user, in a language picked from the locale. UiLanguage gives
 * a language name, Catalogue loads the matching translation, and its translator() hands out a
 * lookup function that FailureText, ConvertText and the two hints take as a parameter, so they
 * hold no language state themselves. The Chinese literal in each table row is both the text shown
 * for Chinese and the key under which a translation is found. FailureText fills in the
 * placeholders itself, while ConvertText returns them open for its caller.
 */
#include "texts/words.h"

#include <QFile>
#include <QTranslator>

namespace texts {

namespace {

// The lookup context for failure texts. It has to equal the literal inside each QT_TRANSLATE_NOOP
// of kWordings, because a translation is found by context and source text together; with a
// mismatch the Chinese source would be shown in every language.
constexpr const char *kContext = "JobFailure";

// What a wording holds: %1 is the path when it names one, then the detail.
enum class Holds { Nothing, Path, Detail, PathAndDetail };

// One failure's row. `holds` and the placeholders have to agree: a path or a detail alone is %1,
// and with both the path is %1 and the detail %2.
struct Wording {
    // The search key. FailureText takes the first row that matches, so a second row for the same
    // code would never be used.
    JobFailure failure;
    Holds holds;
    // Serves as the translation key too, so changing even one character here separates it from its
    // existing translations until they are updated.
    const char *text;       // the source text
    // For PathAndDetail this text still has to hold %1, since the path is filled in. For Path or
    // Detail it must hold no placeholder, since it is returned as it stands.
    const char *withoutIt;  // when the path or the detail is empty (null: `text` is used as it is)
};

// Every code's words. The libraries' and the system's own words come only
// after a lead of ours.
const Wording kWordings[] = {
    {JobFailure::InputNotFound, Holds::Nothing, QT_TRANSLATE_NOOP("JobFailure", "找不到输入文件。"), nullptr},
    {JobFailure::InputUnreadable, Holds::Detail, QT_TRANSLATE_NOOP("JobFailure", "无法读取输入文件。系统报告：%1"),
     QT_TRANSLATE_NOOP("JobFailure", "无法读取输入文件。")},
    {JobFailure::InputIsFolder, Holds::Nothing, QT_TRANSLATE_NOOP("JobFailure", "输入的是文件夹，不是媒体文件。"),
     nullptr},
    {JobFailure::InputNotRegular, Holds::Nothing,
     QT_TRANSLATE_NOOP("JobFailure", "输入的不是普通文件（而是管道或设备）。"), nullptr},
    {JobFailure::NotMedia, Holds::Detail,
     QT_TRANSLATE_NOOP("JobFailure", "输入文件不是可以转换的媒体文件。媒体库报告：%1"),
     QT_TRANSLATE_NOOP("JobFailure", "输入文件不是可以转换的媒体文件。")},
    {JobFailure::NoDecoder, Holds::Detail,
     QT_TRANSLATE_NOOP("JobFailure", "此处无法解码输入文件：没有能读取%1的解码器或合成器。"),
     QT_TRANSLATE_NOOP("JobFailure", "此处无法解码输入文件。")},
    {JobFailure::NothingReadable, Holds::Detail,
     QT_TRANSLATE_NOOP("JobFailure", "无法从输入文件中读取音频或视频。媒体库报告：%1"),
     QT_TRANSLATE_NOOP("JobFailure", "无法从输入文件中读取音频或视频。")},
    {JobFailure::OutputFolderMissing, Holds::Path, QT_TRANSLATE_NOOP("JobFailure", "找不到输出文件夹“%1”。"),
     nullptr},
    {JobFailure::OutputNotFolder, Holds::Path, QT_TRANSLATE_NOOP("JobFailure", "输出位置“%1”不是文件夹。"), nullptr},
    {JobFailure::OutputFolderReadOnly, Holds::Path, QT_TRANSLATE_NOOP("JobFailure", "输出文件夹“%1”是只读的。"),
     nullptr},
    {JobFailure::OutputFolderNotWritable, Holds::PathAndDetail,
     QT_TRANSLATE_NOOP("JobFailure", "无法写入输出文件夹“%1”。系统报告：%2"),
     QT_TRANSLATE_NOOP("JobFailure", "无法写入输出文件夹“%1”。")},
    {JobFailure::BadName, Holds::Path,
     QT_TRANSLATE_NOOP("JobFailure",
                       "输出文件名“%1”不是普通的文件名：不能为空，不能是“.”或“..”，不能包含“/”、换行符或其他控制字符。"),
     nullptr},
    {JobFailure::NameTooLong, Holds::PathAndDetail,
     QT_TRANSLATE_NOOP("JobFailure", "输出文件名“%1”超过了该文件夹允许的长度（%2 字节）。"),
     QT_TRANSLATE_NOOP("JobFailure", "输出文件名“%1”超过了该文件夹允许的长度。")},
    {JobFailure::TemporaryFolder, Holds::PathAndDetail,
     QT_TRANSLATE_NOOP("JobFailure", "无法在“%1”中创建临时文件夹。系统报告：%2"),
     QT_TRANSLATE_NOOP("JobFailure", "无法在“%1”中创建临时文件夹。")},
    {JobFailure::DiskFullTemporary, Holds::Path, QT_TRANSLATE_NOOP("JobFailure", "临时文件夹“%1”所在的磁盘已满。"),
     QT_TRANSLATE_NOOP("JobFailure", "临时文件夹所在的磁盘已满。")},
    {JobFailure::DiskFullOutput, Holds::Path, QT_TRANSLATE_NOOP("JobFailure", "输出文件夹“%1”所在的磁盘已满。"),
     QT_TRANSLATE_NOOP("JobFailure", "输出文件夹所在的磁盘已满。")},
    {JobFailure::FileSizeLimit, Holds::Nothing, QT_TRANSLATE_NOOP("JobFailure", "结果超过了允许的最大文件大小。"),
     nullptr},
    {JobFailure::OutOfMemory, Holds::Nothing, QT_TRANSLATE_NOOP("JobFailure", "内存不足。"), nullptr},
    {JobFailure::TargetAppeared, Holds::Path,
     QT_TRANSLATE_NOOP("JobFailure", "转换期间出现了同名文件“%1”，该文件已保留。"), nullptr},
    {JobFailure::TargetExists, Holds::Path, QT_TRANSLATE_NOOP("JobFailure", "输出文件“%1”已存在，该文件已保留。"),
     nullptr},
    {JobFailure::OutputIsInput, Holds::Path, QT_TRANSLATE_NOOP("JobFailure", "输出文件“%1”就是输入文件本身。"),
     nullptr},
    {JobFailure::InputChanged, Holds::Nothing,
     QT_TRANSLATE_NOOP("JobFailure", "输入文件在转换期间被修改，结果与它不再相符。"), nullptr},
    {JobFailure::ResultUnreadable, Holds::Detail, QT_TRANSLATE_NOOP("JobFailure", "无法读回转换结果。媒体库报告：%1"),
     QT_TRANSLATE_NOOP("JobFailure", "无法读回转换结果。")},
    {JobFailure::ResultTooLong, Holds::Nothing, QT_TRANSLATE_NOOP("JobFailure", "转换结果比输入文件长。"), nullptr},
    {JobFailure::WriteFailed, Holds::PathAndDetail, QT_TRANSLATE_NOOP("JobFailure", "无法写入“%1”。系统报告：%2"),
     QT_TRANSLATE_NOOP("JobFailure", "无法写入“%1”。")},
    {JobFailure::Stopped, Holds::Nothing, QT_TRANSLATE_NOOP("JobFailure", "已停止。"), nullptr},
    {JobFailure::EngineError, Holds::Detail, QT_TRANSLATE_NOOP("JobFailure", "转换失败。媒体库报告：%1"),
     QT_TRANSLATE_NOOP("JobFailure", "转换失败。")},
};

// ResultIncomplete says which stream is missing (its detail).
const char *const kNoVideo = QT_TRANSLATE_NOOP("JobFailure", "结果不完整：无法从输入文件中读取视频。");
const char *const kNoAudio = QT_TRANSLATE_NOOP("JobFailure", "结果不完整：无法从输入文件中读取音频。");

} // namespace

// Both the existence test in UiLanguage and the load in Catalogue go through this name, so a
// language that is offered is looked for in the same place when it is loaded.
QString TranslationFile(const QString &language)
{
    return QStringLiteral(":/i18n/velmora_%1.qm").arg(language);
}

// Walks the user's languages in order of preference, so an earlier one with a translation wins
// over a later Chinese, and the other way round. With the list de, zh, en and no German
// translation built in, de is passed over and the result is "zh_CN".
QString UiLanguage(const QLocale &locale)
{
    // Tested before the loop, so the language list of a C locale is never consulted.
    if (locale.language() == QLocale::C)
        return QString::fromLatin1(kFallbackLanguage);
    for (const QString &name : locale.uiLanguages()) {
        const QLocale candidate(name);
        // Needs no file test, because the Chinese texts are compiled into the tables. Any Chinese
        // locale, zh_TW included, becomes exactly "zh_CN", the one string the Catalogue
        // constructor recognises as Chinese.
        if (candidate.language() == QLocale::Chinese)
            return QString::fromLatin1(kSourceLanguage);
        // Drops the region: en_US and en_GB both give "en", and so share one translation file.
        const QString code = QLocale::languageToCode(candidate.language());
        // QLocale turns a name it does not know into the C locale, so such an entry is skipped
        // instead of being taken for a language of its own.
        if (candidate.language() != QLocale::C && QFile::exists(TranslationFile(code)))
            return code;
    }
    return QString::fromLatin1(kFallbackLanguage);
}

// `language` should be a result of UiLanguage. Only the exact string "zh_CN" counts as Chinese
// here; a plain "zh" would be treated as a language that needs a translation file.
Catalogue::Catalogue(const QString &language) : m_chinese(language == QLatin1String(kSourceLanguage))
{
    if (m_chinese)
        return;
    m_translator = std::make_unique<QTranslator>();
    // A failed load drops the translator, and translate() then gives the source texts. chinese()
    // still returns false in that case, since it reflects the language asked for and not the texts
    // shown.
    if (!m_translator->load(TranslationFile(language)))
        m_translator.reset();
}

// Defined here because the header only forward-declares QTranslator, and unique_ptr needs the
// complete type to delete it.
Catalogue::~Catalogue() = default;

const Catalogue &Catalogue::System()
{
    // A function-local static: built once, on the first call, even when several threads arrive
    // together. The language is fixed from then on, so a later change of the locale or its
    // environment variables has no effect.
    static const Catalogue catalogue(UiLanguage(QLocale::system()));
    return catalogue;
}

// Asks the QTranslator directly, not through QCoreApplication, which is why no application object
// is needed.
QString Catalogue::translate(const char *context, const char *source) const
{
    if (m_translator) {
        QString text = m_translator->translate(context, source);
        // QTranslator gives an empty string for a text it does not have, so a partly translated
        // catalogue shows the Chinese source for the gaps and not a blank.
        if (!text.isEmpty())
            return text;
    }
    // The source literals are Chinese in UTF-8, so a Latin-1 conversion would garble them.
    return QString::fromUtf8(source);
}

Translate Catalogue::translator() const
{
    // Captures `this`, not a copy of the catalogue, so the function must not be called after the
    // catalogue is gone. The one from System() lasts until the program's static objects are
    // destroyed.
    return [this](const char *context, const char *source) { return translate(context, source); };
}

QString FailureText(JobFailure failure, const QString &path, const QString &detail, const Translate &translate)
{
    // Here `detail` is a selector and is never shown: "audio" picks the missing-audio text, and
    // anything else, an empty string included, picks the video one. The code has no row in
    // kWordings, so without this branch it would give an empty result.
    if (failure == JobFailure::ResultIncomplete)
        return translate(kContext, detail == QLatin1String("audio") ? kNoAudio : kNoVideo);
    for (const Wording &wording : kWordings) {
        if (wording.failure != failure)
            continue;
        const bool needsPath = wording.holds == Holds::Path || wording.holds == Holds::PathAndDetail;
        const bool needsDetail = wording.holds == Holds::Detail || wording.holds == Holds::PathAndDetail;
        // Only a value that the wording really uses can be missing; an empty detail does not
        // matter to a Path row.
        const bool missing = (needsPath && path.isEmpty()) || (needsDetail && detail.isEmpty());
        // Without a shorter text the full one is used even though a value is empty. BadName with
        // an empty path, for example, shows “” where the name would stand, which fits its
        // statement that a name cannot be empty.
        if (missing && wording.withoutIt) {
            // The shorter wording holds the path alone, where it has one.
            const QString text = translate(kContext, wording.withoutIt);
            // WriteFailed with path /out/a and no detail becomes 无法写入“/out/a”。 The other kinds
            // have no placeholder left to fill, and calling arg() on them would only make Qt warn
            // about a missing one.
            return wording.holds == Holds::PathAndDetail ? text.arg(path) : text;
        }
        const QString text = translate(kContext, wording.text);
        switch (wording.holds) {
        case Holds::Nothing:
            return text;
        case Holds::Path:
            return text.arg(path);
        case Holds::Detail:
            return text.arg(detail);
        case Holds::PathAndDetail:
            // The two-argument arg() replaces both placeholders in one pass. With chained calls, a
            // path such as /tmp/%2 would have its own %2 replaced by the detail.
            return text.arg(path, detail);
        }
    }
    // Reached for a code without a row, such as None; callers can take an empty text to mean there
    // is nothing to say.
    return {};
}

// Named apart from the call that translates them, so that lupdate sees
// them as texts of the catalogue.
const char *const kFolderInputHint = QT_TRANSLATE_NOOP("velmora-convert", "使用 --tree 可以转换其中的媒体文件。");
const char *const kExistingTargetHint =
    QT_TRANSLATE_NOOP("velmora-convert", "使用 --overwrite 可以替换它，使用 --skip-existing 可以把它算作已完成。");

// The context given here has to match the one in the constant's QT_TRANSLATE_NOOP, as with the
// tables.
QString FolderInputHint(const Translate &translate)
{
    return translate("velmora-convert", kFolderInputHint);
}

QString ExistingTargetHint(const Translate &translate)
{
    return translate("velmora-convert", kExistingTargetHint);
}

namespace {

// The counterpart of kContext for kConvertWordings, under the same condition: it equals the
// literal in each row.
constexpr const char *kConvertContext = "velmora-convert";

// Unlike Wording, this does not record which values the text holds; the comments at ConvertMessage
// are the only statement of that, so the two have to be changed together.
struct ConvertWording {
    ConvertMessage message;
    const char *text; // the source text
};

// Placeholder numbers follow the order of the caller's values, not their place in the sentence:
// VideoResultIn shows %3, the folder, before %2, the result's name. A number may also repeat, as
// %1 does in FileReadsAsOptions, where one value fills both places. Translations may reorder them
// freely but have to keep the same numbers.
const ConvertWording kConvertWordings[] = {
    {ConvertMessage::FileReadsAsOptions,
     QT_TRANSLATE_NOOP("velmora-convert", "“%1”是一个文件，却会被当作选项读取：请写成 ./%1，或在操作数前加上 --")},
    {ConvertMessage::FolderGivenTwice, QT_TRANSLATE_NOOP("velmora-convert", "-d/--folder 给出了两次")},
    {ConvertMessage::OverwriteOrSkip,
     QT_TRANSLATE_NOOP("velmora-convert", "--overwrite 和 --skip-existing 不能同时使用")},
    {ConvertMessage::JobsNeedsNumber,
     QT_TRANSLATE_NOOP("velmora-convert", "--jobs 需要 1 到 %1 之间的整数，而不是“%2”")},
    {ConvertMessage::RootNeedsFolder, QT_TRANSLATE_NOOP("velmora-convert", "--root 需要一个文件夹")},
    {ConvertMessage::FromGivenTwice, QT_TRANSLATE_NOOP("velmora-convert", "--from 给出了两次")},
    {ConvertMessage::FromNeedsFile, QT_TRANSLATE_NOOP("velmora-convert", "--from 需要一个文件（“-”表示标准输入）")},
    {ConvertMessage::StallNeedsSeconds,
     QT_TRANSLATE_NOOP("velmora-convert", "--stall 需要 0 到 %1 之间的秒数，而不是“%2”")},
    {ConvertMessage::ShardNeedsSlice,
     QT_TRANSLATE_NOOP("velmora-convert", "--shard 需要 K/N（0 <= K < N），而不是“%1”")},
    {ConvertMessage::LogNeedsFile, QT_TRANSLATE_NOOP("velmora-convert", "--log 需要一个文件名")},
    {ConvertMessage::SizeNeedsSize,
     QT_TRANSLATE_NOOP("velmora-convert", "--size 需要 480、720、1080 或 source，而不是“%1”")},
    {ConvertMessage::OptionNeedsValue, QT_TRANSLATE_NOOP("velmora-convert", "选项“%1”需要一个值")},
    {ConvertMessage::UnknownOption,
     QT_TRANSLATE_NOOP("velmora-convert", "未知选项“%1”（参见 velmora-convert --help）")},
    {ConvertMessage::NeedsFolderForm, QT_TRANSLATE_NOOP("velmora-convert", "%1 只能用于 -d FOLDER [INPUT]... 的形式")},
    {ConvertMessage::RootNeedsTree, QT_TRANSLATE_NOOP("velmora-convert", "--root 只能与 --tree 一起使用")},
    {ConvertMessage::NullNeedsList,
     QT_TRANSLATE_NOOP("velmora-convert", "--null 只能与 --from FILE 或 --print-inputs 一起使用")},
    {ConvertMessage::FolderNeedsFolder, QT_TRANSLATE_NOOP("velmora-convert", "-d/--folder 需要一个文件夹")},
    {ConvertMessage::NoInput, QT_TRANSLATE_NOOP("velmora-convert", "没有给出 INPUT")},
    {ConvertMessage::NoInputAndFolder, QT_TRANSLATE_NOOP("velmora-convert", "没有给出 INPUT 和 FOLDER")},
    {ConvertMessage::NoFolder,
     QT_TRANSLATE_NOOP("velmora-convert", "没有给出 FOLDER（转换多个输入时：-d FOLDER INPUT...）")},
    {ConvertMessage::TooManyOperands,
     QT_TRANSLATE_NOOP("velmora-convert", "操作数太多：转换多个输入时请用 -d FOLDER 指定文件夹")},
    {ConvertMessage::EmptyName, QT_TRANSLATE_NOOP("velmora-convert", "NAME 为空")},
    {ConvertMessage::EmptyInput, QT_TRANSLATE_NOOP("velmora-convert", "有一个 INPUT 为空")},
    {ConvertMessage::VideoResult, QT_TRANSLATE_NOOP("velmora-convert", "“%1”含有视频，所以结果是“%2”")},
    {ConvertMessage::VideoResultIn, QT_TRANSLATE_NOOP("velmora-convert", "“%1”含有视频，所以结果是“%3”中的“%2”")},
    {ConvertMessage::AudioResult, QT_TRANSLATE_NOOP("velmora-convert", "“%1”只有声音，所以结果是“%2”")},
    {ConvertMessage::AudioResultIn, QT_TRANSLATE_NOOP("velmora-convert", "“%1”只有声音，所以结果是“%3”中的“%2”")},
    {ConvertMessage::CannotReadList, QT_TRANSLATE_NOOP("velmora-convert", "无法读取列表“%1”：%2")},
    {ConvertMessage::CannotReadFolder, QT_TRANSLATE_NOOP("velmora-convert", "无法读取该文件夹：%1")},
    {ConvertMessage::CannotMakeFolder, QT_TRANSLATE_NOOP("velmora-convert", "无法创建该文件夹：%1")},
    {ConvertMessage::NotAFolder, QT_TRANSLATE_NOOP("velmora-convert", "不是文件夹")},
    {ConvertMessage::LinkBack, QT_TRANSLATE_NOOP("velmora-convert", "已略过：指回上级文件夹“%1”的链接")},
    {ConvertMessage::OutsideRoot, QT_TRANSLATE_NOOP("velmora-convert", "不在根文件夹“%1”之下（--root）")},
    {ConvertMessage::NameTaken,
     QT_TRANSLATE_NOOP("velmora-convert",
                       "它的结果“%1”会与“%2”的结果相同，而后者会被转换（--rename 可以为它另取名字）")},
    {ConvertMessage::CannotOpenLog, QT_TRANSLATE_NOOP("velmora-convert", "无法打开日志文件“%1”：%2")},
    {ConvertMessage::CannotKeepErrors, QT_TRANSLATE_NOOP("velmora-convert", "无法保留标准错误输出：%1")},
    {ConvertMessage::CannotStart, QT_TRANSLATE_NOOP("velmora-convert", "无法启动“%1”：%2")},
    {ConvertMessage::Stalled, QT_TRANSLATE_NOOP("velmora-convert", "转换在 %1 秒内没有任何进展，已被终止")},
    {ConvertMessage::EndedBySignal, QT_TRANSLATE_NOOP("velmora-convert", "转换进程因信号 %1（%2）而结束")},
    {ConvertMessage::EndedWithStatus, QT_TRANSLATE_NOOP("velmora-convert", "转换进程以状态 %1 结束")},
    {ConvertMessage::Summary, QT_TRANSLATE_NOOP("velmora-convert", "%1 个输入：%2 个已转换，%3 个已跳过，%4 个失败")},
    {ConvertMessage::SummaryOfOne,
     QT_TRANSLATE_NOOP("velmora-convert", "1 个输入：%2 个已转换，%3 个已跳过，%4 个失败")},
    {ConvertMessage::SummaryStopped, QT_TRANSLATE_NOOP("velmora-convert", "，%1 个已停止，%2 个未开始（%3）")},
    {ConvertMessage::Elapsed, QT_TRANSLATE_NOOP("velmora-convert", "已用 %1")},
    {ConvertMessage::Left, QT_TRANSLATE_NOOP("velmora-convert", "剩余 %1")},
};

} // namespace

// Rows are found by their message, so their order in the table does not matter. The text comes
// back with its placeholders unfilled.
QString ConvertText(ConvertMessage message, const Translate &translate)
{
    for (const ConvertWording &wording : kConvertWordings)
        if (wording.message == message) return translate(kConvertContext, wording.text);
    // Each message in the enum has a row, so this is for a value added without one. The compiler
    // does not notice such a gap, and the person would see an empty message.
    return {};
}

} // namespace texts
