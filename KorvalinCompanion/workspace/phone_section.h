#pragma once

// The phone section of a library's workspace: the pairing card (the QR
// code, the address and the binding) and the connection card (whether the
// library's phones are talking to the service, and which ones).

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "KorvalinCompanion/core/admin_records.h"
#include "KorvalinCompanion/core/connected_client_chip.h"
#include "KorvalinCompanion/core/theme.h"
#include "KorvalinCompanion/model/companion_app_model.h"
#include "KorvalinCompanion/model/library_admin_model.h"

class QBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace korvalin::companion::workspace {

// The LAN address pairing codes advertise; tests give their own.
using LanAddressSource = std::function<std::optional<std::string>()>;

// The pixmap of a stored code: strict standard Base64 (any other character,
// line breaks too, fails) of an image. Null for no code or bad bytes.
QPixmap PairCodeImage(const std::string& png_base64);

// The content of the "接入手机" card.
class PairingCardContent : public QWidget {
  Q_OBJECT

 public:
  PairingCardContent(model::CompanionAppModel& model, model::LibraryAdminModel& libraries,
                     const core::CompanionPalette& palette, LanAddressSource lan,
                     std::function<void(std::string)> request_unbind, QWidget* parent = nullptr);

  void setLibrary(std::optional<core::AdminLibrary> library);
  // A new code in place of the current one, while the service runs.
  void refreshCode();
  void bindOrUnbind();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Refresh();
  void ArrangeColumns();

  model::CompanionAppModel& model_;
  model::LibraryAdminModel& libraries_;
  core::CompanionPalette palette_;
  LanAddressSource lan_;
  std::function<void(std::string)> request_unbind_;
  std::optional<core::AdminLibrary> library_;
  QBoxLayout* columns_ = nullptr;
  QWidget* qr_column_ = nullptr;
  QWidget* info_column_ = nullptr;
  QPushButton* qr_button_ = nullptr;
  QLabel* qr_caption_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QWidget* placeholder_ = nullptr;
  QLabel* placeholder_text_ = nullptr;
  QLabel* address_ = nullptr;
  QLabel* binding_ = nullptr;
  QPushButton* bind_ = nullptr;
  std::string shown_png_;
};

// The content of the "手机连接" card.
class PhoneConnectionContent : public QWidget {
  Q_OBJECT

 public:
  PhoneConnectionContent(model::LibraryAdminModel& libraries, const core::CompanionPalette& palette,
                         QWidget* parent = nullptr);

  void setLibrary(std::optional<core::AdminLibrary> library);
  void setDisplayed(core::ConnectedClientChipState state);

 private:
  void Refresh();

  model::LibraryAdminModel& libraries_;
  core::CompanionPalette palette_;
  std::optional<core::AdminLibrary> library_;
  core::ConnectedClientChipState displayed_;
  QLabel* dot_ = nullptr;
  QLabel* sentence_ = nullptr;
  QWidget* phones_ = nullptr;
  QVBoxLayout* phones_layout_ = nullptr;
  std::string phones_signature_ = "-";
};

}  // namespace korvalin::companion::workspace
