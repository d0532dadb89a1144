/*
 * Turns a UI language id into a locale and makes it the default one, exchanging the translator of
 * Qt's own texts with it and then initializing the password manager for the same language. The
 * translator in use lives in one function-local static, which a language change replaces and the
 * query for the loaded translation reads.
 */
#include "ui/frame/language.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTranslator>
#include <memory>

#include "app/strings.h"
#include "session/password_manager.h"

namespace {

// The translator of Qt's own texts that is installed, if any.
std::unique_ptr<QTranslator>& QtTranslator() {
    static std::unique_ptr<QTranslator> translator;
    return translator;
}

}  // namespace

QLocale LocaleOfLanguage(uint16_t language) {
    // 3084 (0xC0C) and 1036 (0x40C) both mask to 0x0C and count as French; the exact id then
    // decides between Canada and France.
    if (PrimaryLanguage(language) == PrimaryLanguage(kLangFrench)) {
        return language == kLangFrench ? QLocale(QLocale::French, QLocale::Canada)
                                       : QLocale(QLocale::French, QLocale::France);
    }
    if (PrimaryLanguage(language) == PrimaryLanguage(kLangGerman))
        return QLocale(QLocale::German, QLocale::Germany);
    const QLocale system = QLocale::system();
    if (system.language() == QLocale::English || system.language() == QLocale::C) return system;
    return QLocale(QLocale::English, QLocale::UnitedStates);
}

void ApplyUiLanguage(uint16_t language) {
    const QLocale locale = LocaleOfLanguage(language);
    QLocale::setDefault(locale);

    std::unique_ptr<QTranslator>& current = QtTranslator();
    // The old translator goes first, so English, or a load that fails below, leaves Qt's built-in
    // texts.
    if (current) {
        QCoreApplication::removeTranslator(current.get());
        current.reset();
    }
    if (locale.language() != QLocale::English && locale.language() != QLocale::C &&
        QCoreApplication::instance() != nullptr) {
        auto translator = std::make_unique<QTranslator>();
        if (translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                             QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
            QCoreApplication::installTranslator(translator.get());
            // Installing does not pass ownership to Qt: the static must keep the translator alive.
            current = std::move(translator);
        }
    }

    CPasswordManager::Initialize(language);
}

QString LoadedQtTranslation() {
    const std::unique_ptr<QTranslator>& current = QtTranslator();
    if (!current) return {};
    return QFileInfo(current->filePath()).completeBaseName();
}
