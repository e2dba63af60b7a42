#pragma once

#include "app/presenter/presenter.hpp"

#include <QString>

namespace corvanta::ui {

// Numbers and dates as the user's locale writes them (QLocale's default), in local time: a
// date as the locale's long date with the month abbreviated and no weekday, and with the time,
// the locale's short time after a comma.
presenter::ViewFormats localeFormats();

// The folder of the app bundle that holds the running program (<bundle>/Contents/MacOS/<program>).
QString runningBundleFolder();
// Opens a folder in the desktop's file manager; false when the desktop could not.
bool showFolder(const QString& folder);

}  // namespace corvanta::ui
