#pragma once

// The small capsule that tells whether a paired phone is using the service
// right now (green) or has just left (warning colour), with the phone's
// label. The state is decided by its owner; the chip only draws it.

#include <QLabel>
#include <QString>
#include <QWidget>

#include "KorvalinCompanion/core/connected_client_chip.h"
#include "KorvalinCompanion/core/theme.h"

namespace korvalin::companion::widgets {

// The help texts of the two shown states.
inline constexpr char kChipActiveHelp[] = "手机正在访问";
inline constexpr char kChipStaleHelp[] = "手机刚断开";

// What assistive technology reads for `state`: the help text, "：" and the
// label; empty for none.
QString ChipAccessibleText(const core::ConnectedClientChipState& state);

// Hidden (taking no room in its layout) while the state is none.
class ConnectedClientChipView : public QWidget {
 public:
  ConnectedClientChipView(const core::CompanionPalette& palette, QWidget* parent = nullptr);

  void SetState(const core::ConnectedClientChipState& state);
  const core::ConnectedClientChipState& state() const { return state_; }

  // The dot's centre, in the chip's coordinates.
  QPointF DotCenter() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  core::CompanionPalette palette_;
  core::ConnectedClientChipState state_;
  QWidget* dot_;
  QLabel* label_;
};

}  // namespace korvalin::companion::widgets
