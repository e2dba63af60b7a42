#pragma once

#include "app/presenter/view_state.hpp"
#include "app/ui/sheet.hpp"

#include <QString>
#include <QTextEdit>
#include <QTimer>

#include <chrono>
#include <optional>
#include <vector>

class QGridLayout;
class QLabel;
class QToolButton;

namespace corvanta::ui {

class SymbolIcon;

// A serial number: one long word that breaks anywhere rather than run out of the sheet, and that
// can be selected and copied as it is.
class SerialText : public QTextEdit {
  Q_OBJECT

public:
  explicit SerialText(QWidget* parent = nullptr);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return QSize(0, heightForWidth(width())); }

protected:
  void resizeEvent(QResizeEvent* event) override;
};

// The certificate's details: a row per fact, and the serial number with a button that copies it
// to the clipboard. The button says "Copied" for a while after a copy; copying the same number
// again does not make that while longer. The certificate is looked up again at every update, so
// the sheet says when it is gone.
class CertificateDetailsSheet : public Sheet {
  Q_OBJECT

public:
  static constexpr std::chrono::milliseconds copiedDuration{2000};

  explicit CertificateDetailsSheet(QWidget* window, std::chrono::milliseconds copied = copiedDuration);

  void setState(const DetailsState& state);
  // What was last copied while "Copied" shows.
  const std::optional<QString>& copiedSerial() const { return copiedSerial_; }

protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

private:
  void apply();
  void copySerialNumber();
  void setCopiedSerial(std::optional<QString> serial);
  void updateCopyButton();
  void applyColors();

  DetailsState state_;
  bool applied_ = false;
  std::vector<DetailRowState> shownRows_;
  std::optional<QString> copiedSerial_;
  QTimer* copiedReset_ = nullptr;
  QLabel* gone_ = nullptr;
  QWidget* facts_ = nullptr;
  QGridLayout* grid_ = nullptr;
  QWidget* serialSection_ = nullptr;
  QLabel* serialHeading_ = nullptr;
  QToolButton* copy_ = nullptr;
  SymbolIcon* copySymbol_ = nullptr;
  QLabel* copyText_ = nullptr;
  SerialText* serial_ = nullptr;
};

}  // namespace corvanta::ui
