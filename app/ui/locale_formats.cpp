#include "app/ui/locale_formats.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QLocale>
#include <QRegularExpression>
#include <QTimeZone>
#include <QUrl>

namespace corvanta::ui {

namespace {

QDateTime localTime(std::chrono::sys_seconds moment) {
  return QDateTime::fromSecsSinceEpoch(moment.time_since_epoch().count(), QTimeZone::systemTimeZone());
}

// The locale's long date without the weekday and with the month abbreviated: "Jun 15, 2031",
// "15. Juni 2031" in German becoming "15. Juni 2031" or "15. Jun. 2031" as the locale abbreviates.
QString abbreviatedDateFormat(const QLocale& locale) {
  QString format = locale.dateFormat(QLocale::LongFormat);
  static const QRegularExpression weekday(QStringLiteral("d{3,4}[,.]?\\s*"));
  format.remove(weekday);
  format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
  return format.trimmed();
}

QString dateOf(std::chrono::sys_seconds moment) {
  const QLocale locale;
  return locale.toString(localTime(moment).date(), abbreviatedDateFormat(locale));
}

std::string dateText(std::chrono::sys_seconds moment) { return dateOf(moment).toStdString(); }

}  // namespace

presenter::ViewFormats localeFormats() {
  presenter::ViewFormats formats;
  formats.number = [](std::int64_t value) { return QLocale().toString(qlonglong(value)).toStdString(); };
  formats.date = dateText;
  formats.dateTime = [](std::chrono::sys_seconds moment) {
    return (dateOf(moment) + QStringLiteral(", ") + QLocale().toString(localTime(moment).time(), QLocale::ShortFormat))
        .toStdString();
  };
  return formats;
}

QString runningBundleFolder() { return QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../.."); }

bool showFolder(const QString& folder) { return QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); }

}  // namespace corvanta::ui
