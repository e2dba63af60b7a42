// The app as the desktop sees it: the name, class and icon that match its installed desktop entry.
#include "app/main/desktop_identity.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QTemporaryDir>

#include <fstream>
#include <map>
#include <string>

namespace corvanta {
namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The keys of the desktop entry the package installs, as its template in the checkout has them.
std::map<std::string, std::string> desktopEntry() {
  std::ifstream in(std::string(CORVANTA_DESKTOP_ENTRY));
  std::map<std::string, std::string> keys;
  for (std::string line; std::getline(in, line);) {
    if (const auto equals = line.find('='); equals != std::string::npos) {
      keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return keys;
}

// The class an X11 window of this application carries (ICCCM's WM_CLASS, second part): the
// application's name with its first letter upper case, as Qt's X11 platform forms it.
QString windowClassOfApplication() {
  QString name = QCoreApplication::applicationName();
  if (!name.isEmpty()) name[0] = name[0].toUpper();
  return name;
}

TEST(DesktopIdentity, NamesTheApplicationAsItsDesktopEntryDoes) {
  const auto entry = desktopEntry();
  ASSERT_FALSE(entry.empty()) << CORVANTA_DESKTOP_ENTRY;
  identifyToDesktop(QString());

  // The entry is found by its file name (Wayland's application id) and by the X11 class.
  EXPECT_EQ(QGuiApplication::desktopFileName(), QString("ro.corvanta.sign"));
  ASSERT_TRUE(entry.contains("StartupWMClass"));
  EXPECT_EQ(qs(entry.at("StartupWMClass")), windowClassOfApplication());
  EXPECT_EQ(entry.at("Icon"), std::string(desktopIconName));
}

TEST(DesktopIdentity, WindowIconIsTheBundlesMarkWhereTheThemeLacksIt) {
  identifyToDesktop(QString(CORVANTA_PACKAGE_DIR));
  EXPECT_FALSE(QGuiApplication::windowIcon().isNull());
  EXPECT_FALSE(QGuiApplication::windowIcon().pixmap(32, 32).isNull());

  // A bundle without its mark (or a program run from a build folder) starts without an icon, not
  // with an error.
  QTemporaryDir empty;
  ASSERT_TRUE(empty.isValid());
  identifyToDesktop(empty.path());
  EXPECT_TRUE(QGuiApplication::windowIcon().isNull());
}

}  // namespace
}  // namespace corvanta

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // No icon theme of the machine running the tests stands in for the bundle's mark.
  qputenv("XDG_DATA_DIRS", "/nonexistent");
  qputenv("XDG_DATA_HOME", "/nonexistent");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
