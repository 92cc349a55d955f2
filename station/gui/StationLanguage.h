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
#include <vector>

#include "zemora/message.h"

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

// A message of the burn controller, the engines or the image preparation in the current
// language: its id's text translated, with its arguments (and nested messages, translated too)
// filled in. A message whose id the window does not translate (none, progress) shows its text.
QString StationText(const Zemora::Message& message);
QString StationText(Zemora::MessageId id);
// Every message id the window translates, and the source text it translates it from (the
// catalogue's text of the id; empty for an id it does not translate).
std::vector<Zemora::MessageId> TranslatedMessageIds();
QString TranslationSource(Zemora::MessageId id);
