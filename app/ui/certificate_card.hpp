#pragma once

#include "app/presenter/view_state.hpp"

#include <QWidget>

#include <functional>
#include <vector>

class QLabel;
class QVBoxLayout;
class QToolButton;

namespace corvanta::ui {

class RoundedPanel;
class SymbolIcon;

// The certificate's status as a small coloured label: a symbol and a word on a faint fill.
class StatusBadge : public QWidget {
  Q_OBJECT

public:
  explicit StatusBadge(QWidget* parent = nullptr);
  void setState(const BadgeState& state);
  const BadgeState& state() const { return state_; }

protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

private:
  void applyColors();

  BadgeState state_;
  SymbolIcon* symbol_ = nullptr;
  QLabel* word_ = nullptr;
};

// The certificate the model offers: its holder and issuer, how long it is valid, a badge with
// its status, the reasons it cannot be used, and the way to its details.
class CertificateCard : public QWidget {
  Q_OBJECT

public:
  CertificateCard(std::function<void()> showDetails, QWidget* parent = nullptr);
  void setState(const CertificateCardState& state);

protected:
  void changeEvent(QEvent* event) override;

private:
  void applyColors();

  QLabel* heading_ = nullptr;
  StatusBadge* badge_ = nullptr;
  QLabel* subject_ = nullptr;
  QLabel* issuer_ = nullptr;
  QLabel* validUntil_ = nullptr;
  QToolButton* details_ = nullptr;
  QWidget* issues_ = nullptr;
  QVBoxLayout* issuesLayout_ = nullptr;
  std::vector<std::string> shownIssues_;
};

}  // namespace corvanta::ui
