#pragma once

// The new-library form: a sheet in which the owner names a new library. It
// keeps no state of its own: the sidebar holds the name and acts on it.

#include <QDialog>
#include <QString>

#include "KorvalinCompanion/core/theme.h"

class QLineEdit;
class QPushButton;

namespace korvalin::companion::shell {

class SymbolButton;

class NewLibrarySheet : public QDialog {
  Q_OBJECT

 public:
  explicit NewLibrarySheet(const core::CompanionPalette& palette, QWidget* parent = nullptr);

  QLineEdit* nameField() const { return name_; }
  QPushButton* createButton() const { return create_; }
  QPushButton* cancelButton() const { return cancel_; }
  SymbolButton* closeButton() const { return close_; }

 signals:
  void nameEdited(const QString& text);
  // "创建" or Return in the name field.
  void submitRequested();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QLineEdit* name_;
  QPushButton* create_;
  QPushButton* cancel_;
  SymbolButton* close_;
};

}  // namespace korvalin::companion::shell
