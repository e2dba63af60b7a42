#include "app/ui/locale_formats.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QLocale>
#include <QTimeZone>
#include <QUrl>

namespace corvanta::ui {

namespace {

QDateTime localTime(std::chrono::sys_seconds moment) {
  return QDateTime::fromSecsSinceEpoch(moment.time_since_epoch().count(), QTimeZone::systemTimeZone());
}

// The locale's long date without the weekday and with the month abbreviated: "Jun 15, 2031" in
// English, "15. Juni 2031" in German. Walked by hand, not with a regular expression: its JIT
// leaves anonymous executable memory in the process, which the router's check of the app refuses.
QString abbreviatedDateFormat(const QLocale& locale) {
  const QString format = locale.dateFormat(QLocale::LongFormat);
  QString result;
  bool quoted = false;
  for (qsizetype index = 0; index < format.size();) {
    const QChar character = format.at(index);
    if (character == u'\'') quoted = !quoted;
    if (!quoted && character == u'd') {
      qsizetype end = index;
      while (end < format.size() && format.at(end) == u'd') ++end;
      if (end - index >= 3) {
        // The weekday, with the punctuation and the space after it.
        if (end < format.size() && (format.at(end) == u',' || format.at(end) == u'.')) ++end;
        while (end < format.size() && format.at(end).isSpace()) ++end;
      } else {
        result += format.mid(index, end - index);
      }
      index = end;
      continue;
    }
    if (!quoted && format.mid(index, 4) == QStringLiteral("MMMM")) {
      result += QStringLiteral("MMM");
      index += 4;
      continue;
    }
    result += character;
    ++index;
  }
  return result.trimmed();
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
