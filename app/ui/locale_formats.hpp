#pragma once

#include "app/presenter/presenter.hpp"

#include <QString>

namespace corvanta::ui {

// Numbers and dates as the user's locale writes them (QLocale's default), in local time: a
// date as its abbreviated month, day and year, and with the time, " at " and the short time.
presenter::ViewFormats localeFormats();

// The folder of the app bundle that holds the running program (<bundle>/Contents/MacOS/<program>).
QString runningBundleFolder();
// Opens a folder in the desktop's file manager; false when the desktop could not.
bool showFolder(const QString& folder);

}  // namespace corvanta::ui
