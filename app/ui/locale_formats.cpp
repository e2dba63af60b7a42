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

std::string dateText(std::chrono::sys_seconds moment) {
  return QLocale().toString(localTime(moment).date(), QStringLiteral("MMM d, yyyy")).toStdString();
}

}  // namespace

presenter::ViewFormats localeFormats() {
  presenter::ViewFormats formats;
  formats.number = [](std::int64_t value) { return QLocale().toString(qlonglong(value)).toStdString(); };
  formats.date = dateText;
  formats.dateTime = [](std::chrono::sys_seconds moment) {
    return dateText(moment) + " at " + QLocale().toString(localTime(moment).time(), QLocale::ShortFormat).toStdString();
  };
  return formats;
}

QString runningBundleFolder() { return QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../.."); }

bool showFolder(const QString& folder) { return QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); }

}  // namespace corvanta::ui
