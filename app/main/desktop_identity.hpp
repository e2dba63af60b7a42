#pragma once

#include <QString>

#include <string_view>

namespace corvanta {

// How the desktop tells the app's windows apart and matches them to the installed desktop entry:
// the entry's name (Wayland's application id), the class X11 windows carry (the entry's
// StartupWMClass) and the icon the entry names.
inline constexpr std::string_view desktopEntryName = "ro.corvanta.sign";
inline constexpr std::string_view desktopApplicationName = "Corvanta Sign";
inline constexpr std::string_view desktopIconName = "ro.corvanta.sign";

// Names the application as its desktop entry does and gives its windows the entry's icon: the
// icon theme's, or else the mark in the bundle's resources (resourceDirectory, which may be empty
// when the program runs from a build folder). Called once the application object exists.
void identifyToDesktop(const QString& resourceDirectory);

}  // namespace corvanta
