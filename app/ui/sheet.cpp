#include "app/ui/sheet.hpp"

namespace corvanta::ui {

Sheet::Sheet(const char* name, QWidget* window) : QDialog(window) {
  setObjectName(name);
  setWindowModality(Qt::WindowModal);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Base);
}

void Sheet::present() {
  if (!isVisible()) open();
}

}  // namespace corvanta::ui
