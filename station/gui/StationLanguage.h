#pragma once
// The window's language. Its own texts are written in Chinese in the code (the source texts of
// Qt's translation system); English comes from the translation built from corvane_en.ts. Qt's own
// dialogs and buttons follow with Qt's shipped translations, so nothing shows in a second
// language. The burn controller's texts (row states, button labels) are translated where they are
// shown, through StationText.
#include <QLocale>
#include <QString>
#include <QStringList>
#include <QTranslator>
#include <optional>
#include <string>

enum class StationLanguage { Chinese, English };

// "zh", "zh_CN", "chinese", "en", "en_US", "english" (any case); nothing for anything else.
std::optional<StationLanguage> ParseStationLanguage(const QString& name);
// Chinese for a Chinese locale and for the C locale (no language chosen: the station's own);
// English for every other one.
StationLanguage LanguageOfLocale(const QLocale& locale);
QString LanguageCode(StationLanguage language);

// Owns the translators of the running application; one per application.
class LanguageSwitch {
 public:
  // Installs the window's and Qt's translations of the language (removing the previous ones);
  // every widget then gets a LanguageChange event. False when a translation is missing.
  bool Apply(StationLanguage language);
  StationLanguage Current() const { return m_current; }

 private:
  StationLanguage m_current = StationLanguage::Chinese;
  QTranslator m_station;
  QTranslator m_qt;
};

// A text of the burn controller in the current language: its fixed texts are translated, the
// erasing note keeps its item name in front, anything else (progress, the engines' reports) is
// shown as it came.
QString StationText(const QString& text);
QString StationText(const std::wstring& text);
// Every fixed text of the burn controller that StationText translates, as in the controller.
QStringList StationTextSources();
