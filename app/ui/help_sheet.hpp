#pragma once

#include "app/ui/sheet.hpp"

#include <optional>
#include <string>

class QLabel;

namespace corvanta::ui {

// How to use the certificate, in three steps and two notes, and the app's version.
class HelpSheet : public Sheet {
  Q_OBJECT

public:
  // The build's short version; none when the build has none.
  static std::optional<std::string> buildVersion();

  HelpSheet(QWidget* window, std::optional<std::string> shortVersion = buildVersion());

protected:
  void changeEvent(QEvent* event) override;

private:
  QWidget* step(const char* number, std::string_view title, std::string_view detail, QWidget* parent);
  void applyColors();

  QLabel* version_ = nullptr;
};

}  // namespace corvanta::ui
