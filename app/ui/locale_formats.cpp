#include "app/ui/locale_formats.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QLocale>
#include <QTimeZone>
#include <QUrl>

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <memory>
#include <optional>

namespace corvanta::ui {

namespace {

QDateTime localTime(std::chrono::sys_seconds moment) {
  return QDateTime::fromSecsSinceEpoch(moment.time_since_epoch().count(), QTimeZone::systemTimeZone());
}

// The moment in the locale's own pattern for the fields of `skeleton` (ICU's pattern generator over
// the locale data), in the time zone Qt takes for local time: the locale decides the order, the
// separators and the words between date and time, which no pattern derived from another can get
// right in every language. None when the locale data has no pattern.
std::optional<QString> inLocalePattern(std::chrono::sys_seconds moment, const QLocale& locale, const char* skeleton) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale icuLocale = icu::Locale::forLanguageTag(locale.bcp47Name().toStdString(), status);
  if (U_FAILURE(status) || icuLocale.isBogus()) return std::nullopt;
  const std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(icuLocale, status));
  if (U_FAILURE(status)) return std::nullopt;
  const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(skeleton, -1, US_INV), status);
  if (U_FAILURE(status) || pattern.isEmpty()) return std::nullopt;
  icu::SimpleDateFormat format(pattern, icuLocale, status);
  if (U_FAILURE(status)) return std::nullopt;
  const QByteArray zoneID = QTimeZone::systemTimeZoneId();
  format.adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zoneID.toStdString())));
  icu::UnicodeString text;
  format.format(UDate(moment.time_since_epoch().count()) * 1000.0, text, status);
  if (U_FAILURE(status)) return std::nullopt;
  return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

// The locale's abbreviated date without the weekday ("Dec 14, 2026", "14. Dez. 2026",
// "2026. dec. 14."), and with the time in the locale's own way of joining the two.
QString dateOf(std::chrono::sys_seconds moment) {
  const QLocale locale;
  if (auto text = inLocalePattern(moment, locale, "yMMMd")) return *text;
  return locale.toString(localTime(moment).date(), QLocale::ShortFormat);
}

QString dateTimeOf(std::chrono::sys_seconds moment) {
  const QLocale locale;
  if (auto text = inLocalePattern(moment, locale, "yMMMdjmm")) return *text;
  return locale.toString(localTime(moment), QLocale::ShortFormat);
}

}  // namespace

presenter::ViewFormats localeFormats() {
  presenter::ViewFormats formats;
  formats.number = [](std::int64_t value) { return QLocale().toString(qlonglong(value)).toStdString(); };
  formats.date = [](std::chrono::sys_seconds moment) { return dateOf(moment).toStdString(); };
  formats.dateTime = [](std::chrono::sys_seconds moment) { return dateTimeOf(moment).toStdString(); };
  return formats;
}

QString runningBundleFolder() { return QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../.."); }

bool showFolder(const QString& folder) { return QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); }

}  // namespace corvanta::ui
