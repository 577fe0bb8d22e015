/*
 * Picks the interface language from the locale environment variables and loads the translations
 * for it. chooseUiLanguage() reads the variables through a function it is handed, so its answer
 * rests on that function and on which translation files exist; systemUiLanguage() gives it the
 * real environment. installTranslations() then needs the application object, which owns the
 * translators made here.
 */
#include "app/language.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace {

const QString kSourceLanguage = QStringLiteral("zh_CN");
const QString kFallbackLanguage = QStringLiteral("en");

// Our translations are built into the program under this prefix.
QString translationFile(const QString &language)
{
    return QStringLiteral(":/i18n/velmora_%1.qm").arg(language);
}

// "de_DE.UTF-8@euro" -> "de_DE".
QString localeName(const QString &value)
{
    QString name = value.trimmed();
    name.truncate(name.indexOf(QLatin1Char('@')) < 0 ? name.size() : name.indexOf(QLatin1Char('@')));
    name.truncate(name.indexOf(QLatin1Char('.')) < 0 ? name.size() : name.indexOf(QLatin1Char('.')));
    return name;
}

bool isPosixLocale(const QString &name)
{
    return name.isEmpty() || name == QLatin1String("C") || name == QLatin1String("POSIX");
}

// The language shown for one locale name, or empty when there is none.
QString languageFor(const QString &name)
{
    if (name.isEmpty())
        return {};
    const QString language = name.section(QLatin1Char('_'), 0, 0).toLower();
    if (language == QLatin1String("zh"))
        return kSourceLanguage;
    // The full name goes first, so a regional translation wins over the general one: "de_DE" looks
    // for velmora_de_DE.qm, then for velmora_de.qm.
    for (const QString &candidate : {name, language})
        if (QFileInfo::exists(translationFile(candidate)))
            return candidate;
    return {};
}

} // namespace

QString chooseUiLanguage(const std::function<QString(const char *)> &variable)
{
    QString locale;
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = variable(name);
        if (!locale.isEmpty())
            break;
    }
    locale = localeName(locale);
    // This comes before LANGUAGE is read: with no locale, "C" or "POSIX", the preference list has
    // no effect.
    if (isPosixLocale(locale))
        return kSourceLanguage;
    QStringList candidates = variable("LANGUAGE").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    // The locale itself is the last candidate. With LANGUAGE "fr:de" and the locale "it_IT", the
    // order is fr, de, it_IT, and the first one with a translation wins.
    candidates << locale;
    for (const QString &candidate : candidates) {
        QString language = languageFor(localeName(candidate));
        if (!language.isEmpty())
            return language;
    }
    return kFallbackLanguage;
}

QString systemUiLanguage()
{
    return chooseUiLanguage([](const char *name) { return QString::fromLocal8Bit(qgetenv(name)); });
}

bool installTranslations(QCoreApplication &app, const QString &language)
{
    const QLocale locale(language);
    QLocale::setDefault(locale);
    bool ok = true;
    if (language != kSourceLanguage) {
        auto *ours = new QTranslator(&app);
        ok = ours->load(translationFile(language)) && QCoreApplication::installTranslator(ours);
    }
    // Qt's own texts follow the same language; English needs none.
    if (locale.language() != QLocale::English) {
        auto *qt = new QTranslator(&app);
        // The earlier result stands last in the chain, so Qt's texts are still loaded when ours
        // failed, and that failure is still returned.
        ok = qt->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
             QCoreApplication::installTranslator(qt) && ok;
    }
    return ok;
}
