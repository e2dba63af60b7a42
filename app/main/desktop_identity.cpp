#include "app/main/desktop_identity.hpp"

#include "app/presenter/window_texts.hpp"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>

namespace corvanta {

namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

void identifyToDesktop(const QString& resourceDirectory) {
  // Set, not taken from the executable's file name, so that the class X11 windows carry is the
  // one the desktop entry names whatever the program file is called.
  QCoreApplication::setApplicationName(qs(desktopApplicationName));
  QGuiApplication::setDesktopFileName(qs(desktopEntryName));
  QIcon fallback;
  const QString mark = QDir(resourceDirectory).filePath(qs(window_texts::appMarkResource));
  if (!resourceDirectory.isEmpty() && QFileInfo::exists(mark)) fallback = QIcon(mark);
  QGuiApplication::setWindowIcon(QIcon::fromTheme(qs(desktopIconName), fallback));
}

}  // namespace corvanta
