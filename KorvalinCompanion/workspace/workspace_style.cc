/*
 * Turns palette colours and font roles into Qt stylesheets and applies them to labels and buttons.
 * Every colour goes through one conversion to rgba text, so the palette's values are fixed at the
 * moment of the call. After a palette or scheme change the styling functions must run again; each
 * replaces the widget's previous stylesheet as a whole.
 */
#include "KorvalinCompanion/workspace/workspace_style.h"

#include <cmath>

namespace korvalin::companion::workspace {

QString Css(core::RGBColor color, double opacity) {
  // Maps 0 to 1 onto 0 to 255 with rounding, so 0.5 gives 128.
  auto channel = [](double v) { return static_cast<int>(std::lround(v * 255)); };
  return QStringLiteral("rgba(%1,%2,%3,%4)")
      .arg(channel(color.red))
      .arg(channel(color.green))
      .arg(channel(color.blue))
      .arg(color.opacity * opacity, 0, 'f', 3);
}

void StyleLabel(QLabel* label, widgets::FontRole role, core::RGBColor color, bool monospaced) {
  label->setFont(widgets::PaletteFont(role, monospaced));
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(Css(color)));
}

QLabel* MakeLabel(const QString& text, widgets::FontRole role, core::RGBColor color,
                  QWidget* parent, bool wrap, bool monospaced) {
  // A non-null parent owns the label and deletes it; with a null parent the caller does.
  auto* label = new QLabel(text, parent);
  label->setWordWrap(wrap);
  StyleLabel(label, role, color, monospaced);
  return label;
}

void StyleProminent(QPushButton* button, const core::CompanionPalette& palette) {
  button->setFont(widgets::PaletteFont(widgets::FontRole::kCalloutSemibold));
  button->setStyleSheet(
      QStringLiteral("QPushButton { color: white; background: %1; border: none; border-radius: "
                     "6px; padding: 4px 12px; }"
                     "QPushButton:disabled { background: %2; color: rgba(255,255,255,0.8); }")
          .arg(Css(palette.Accent()), Css(palette.Accent(), 0.4)));
}

void StyleBordered(QPushButton* button, const core::CompanionPalette& palette) {
  button->setFont(widgets::PaletteFont(widgets::FontRole::kCaptionMedium));
  button->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; "
                     "border-radius: 6px; padding: 3px 10px; }"
                     "QPushButton:disabled { color: %4; }")
          .arg(Css(palette.TextPrimary()), Css(palette.CardFill()), Css(palette.Hairline()),
               Css(palette.TextSecondary(), 0.6)));
}

void StylePlain(QPushButton* button, const core::CompanionPalette& palette, core::RGBColor color,
                widgets::FontRole role) {
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setFont(widgets::PaletteFont(role));
  button->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; background: transparent; border: none; padding: "
                     "0px; text-align: left; } QPushButton:disabled { color: %2; }")
          .arg(Css(color), Css(palette.TextSecondary(), 0.6)));
}

void SetText(QLabel* label, const QString& text) {
  // Equal text is not set again, so repeated refreshes leave the label untouched.
  if (label->text() != text) label->setText(text);
}

QString BoxStyle(const core::CompanionPalette& palette, int radius, double light_opacity,
                 double dark_opacity) {
  const double opacity = palette.scheme == core::ColorScheme::kDark ? dark_opacity : light_opacity;
  // Returns bare declarations without a selector. Qt would apply them to child widgets too, so a
  // caller that wants only the box styled has to wrap them in one.
  return QStringLiteral("background: %1; border: 1px solid %2; border-radius: %3px;")
      .arg(Css(palette.Ground(), opacity), Css(palette.Hairline()))
      .arg(radius);
}

}  // namespace korvalin::companion::workspace
