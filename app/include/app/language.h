// The language of the dialogs: the Chinese texts are the source, other
// languages come from translations built into the program.
#pragma once

#include <functional>

#include <QString>

class QCoreApplication;

// The language to show for the environment read through `variable` (LANGUAGE,
// LC_ALL, LC_MESSAGES, LANG). The locale that decides is the first of LC_ALL,
// LC_MESSAGES and LANG that is set; "C" and "POSIX" (with any codeset) and an
// unset locale show the source texts. Otherwise the first language of the
// LANGUAGE list and then that locale that has a translation wins; Chinese
// of every region is the source. Any other language falls back to English.
// Returns "zh_CN" for the source texts, else a translation's locale name
// ("en").
QString chooseUiLanguage(const std::function<QString(const char *)> &variable);

// chooseUiLanguage over the process environment.
QString systemUiLanguage();

// Loads our translation and Qt's own (message-box buttons, pickers, context
// menus) for `language` into the application, and makes it the default
// locale. Returns false when one of them could not be loaded.
bool installTranslations(QCoreApplication &app, const QString &language);
