// The user-interface language beyond the program's own string tables: Qt's own texts (key
// names such as "Ctrl", the edits' context menus, standard buttons), the default locale
// (dates, the names of file types) and the password rule message, which is composed from the
// string tables once per language. The start-up and every language switch apply it.
#pragma once

#include <QLocale>
#include <QString>
#include <cstdint>

// The primary language of a language id (its sublanguage bits masked off).
constexpr uint16_t PrimaryLanguage(uint16_t language) {
    return language & 0x3FF;
}

// The locale of a UI language: French (Canada) for 3084, French (France) for any other
// French id, German (Germany) for German; for every other language the system's locale
// when it is English (or the C locale), else US English.
QLocale LocaleOfLanguage(uint16_t language);

// Makes language the language of Qt's own texts (its translations of qtbase, where they are
// installed), of the default locale and of the password rule message.
void ApplyUiLanguage(uint16_t language);

// The file name of the Qt translation in use ("qtbase_de" and so on); empty when none is
// loaded (English, or no translation installed).
QString LoadedQtTranslation();
