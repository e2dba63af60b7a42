#pragma once

#include "app/presenter/presenter.hpp"

#include <QString>

namespace corvanta::ui {

// Numbers and dates as the user's locale writes them (QLocale's default), in local time: a date
// in the locale's own abbreviated form (year, abbreviated month, day; no weekday), and with the
// time, the locale's own form of that date with hours and minutes.
presenter::ViewFormats localeFormats();

// The folder of the app bundle that holds the running program (<bundle>/Contents/MacOS/<program>).
QString runningBundleFolder();
// Opens a folder in the desktop's file manager; false when the desktop could not.
bool showFolder(const QString& folder);

}  // namespace corvanta::ui
