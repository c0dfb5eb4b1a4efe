/*
 * Declares a dialog made of four cards, each with its own Build function, while separate Update
 * and Rebuild functions refresh parts of them later. Those functions share state through the
 * widget pointers kept as members, so a card must be built before its refresh function can touch
 * it. Service actions go through one controls object and periodic work through one keyed loop,
 * both reachable by reference. The network card adds two pieces of view state, the chosen
 * interface and the copy flash, which are exposed read-only.
 */
#pragma once

// The service settings sheet: the service's port, data directory, start and
// stop, running details, the keep-running and TLS switches and the scan and
// face lines; below them the authorised directories with the scan roots,
// the network address phones use, and the companion's event log.

#include <QDialog>
#include <QPointer>
#include <memory>
#include <optional>
#include <string>

#include "KorvalinCompanion/core/theme.h"
#include "KorvalinCompanion/model/app_event_log.h"
#include "KorvalinCompanion/model/companion_app_model.h"
#include "KorvalinCompanion/shell/polling.h"
#include "KorvalinCompanion/shell/service_controls.h"
#include "KorvalinCompanion/shell/shell_environment.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace korvalin::companion::shell {

// Only pointers to this type appear here, so a forward declaration is enough; code that calls into
// the dot needs its full definition.
class StatusDot;

// The time of day of an event in the user's locale, with seconds.
QString EventTimeText(std::chrono::system_clock::time_point date);

class ServiceSettingsView : public QDialog {
  Q_OBJECT

 public:
  // The model is kept by reference and must outlive the dialog. The environment is taken by value,
  // but its clock is a shared pointer, so copies share one clock.
  ServiceSettingsView(model::CompanionAppModel& model, model::AppEventLog& event_log,
                      ShellEnvironment environment, QWidget* parent = nullptr);
  ~ServiceSettingsView() override;

  SettingsServiceControls& controls() { return *controls_; }
  // Dereferences a pointer that is null until the loop has been created, so it cannot be called
  // before then.
  RunningKeyedLoop& refreshLoop() { return *loop_; }

  // The network card's view state and actions.
  const std::optional<QString>& copyFlash() const { return copy_flash_; }
  // Returns the member itself, not a copy, so a held reference sees later selections.
  const std::optional<std::string>& selectedInterfaceID() const { return selected_interface_; }
  void selectInterface(const std::string& id);
  void copyIP();
  void copyAccessAddress();
  void refreshInterfaces();

  // What tests look at.
  QLabel* serviceStateLabel() const { return state_word_; }
  StatusDot* serviceStateDot() const { return state_dot_; }
  QPushButton* serviceButton() const { return service_button_; }
  QWidget* runningDetails() const { return running_details_; }
  QWidget* versionRow() const { return version_row_; }
  QLabel* deviceValue() const { return device_value_; }
  QLabel* tlsLine() const { return tls_line_; }
  QLabel* scanLine() const { return scan_line_; }
  QLabel* faceLine() const { return face_line_; }
  QLabel* dataDirectoryValue() const { return data_dir_value_; }
  QCheckBox* keepRunningSwitch() const { return keep_running_; }
  QCheckBox* tlsSwitch() const { return tls_; }
  QWidget* authorizedList() const { return authorized_list_; }
  QWidget* scanRootList() const { return scan_root_list_; }
  QWidget* networkFields() const { return network_fields_; }
  QComboBox* interfacePicker() const { return picker_; }
  QLabel* networkWarning() const { return network_warning_; }
  QLabel* flashLabel() const { return flash_; }
  QWidget* eventList() const { return event_list_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QWidget* BuildServiceCard();
  QWidget* BuildDirectoriesCard();
  QWidget* BuildNetworkCard();
  QWidget* BuildEventLogCard();
  void UpdateServiceCard();
  void UpdateSwitches();
  void RebuildAuthorizedList();
  void RebuildScanRoots();
  void UpdateNetworkCard();
  void RebuildEventList();
  void Copy(const std::string& value, const QString& object_word);

  model::CompanionAppModel& model_;
  // Becomes null when the log object is destroyed, so test it before each use.
  QPointer<model::AppEventLog> event_log_;
  ShellEnvironment environment_;
  core::CompanionPalette palette_;
  // Has no default value, unlike the widget pointers below, so nothing may read it before the
  // constructor sets it.
  SettingsServiceControls* controls_;
  // Destroyed with the members, before the QDialog base deletes its child widgets, so the loop is
  // gone while those widgets still exist.
  std::unique_ptr<RunningKeyedLoop> loop_;
  std::optional<QString> copy_flash_;
  // Holds an interface key rather than an index, so a refreshed list in another order does not
  // change what it refers to.
  std::optional<std::string> selected_interface_;

  QLabel* port_value_ = nullptr;
  QLabel* data_dir_value_ = nullptr;
  StatusDot* state_dot_ = nullptr;
  QLabel* state_word_ = nullptr;
  QPushButton* service_button_ = nullptr;
  QWidget* running_details_ = nullptr;
  QLabel* device_value_ = nullptr;
  QWidget* version_row_ = nullptr;
  QLabel* version_value_ = nullptr;
  QLabel* phone_port_value_ = nullptr;
  QLabel* tls_line_ = nullptr;
  QCheckBox* keep_running_ = nullptr;
  QCheckBox* tls_ = nullptr;
  QLabel* scan_line_ = nullptr;
  QLabel* face_line_ = nullptr;

  QWidget* authorized_list_ = nullptr;
  QVBoxLayout* authorized_layout_ = nullptr;
  QWidget* scan_root_list_ = nullptr;
  QVBoxLayout* scan_root_layout_ = nullptr;

  QWidget* network_fields_ = nullptr;
  QLabel* interface_value_ = nullptr;
  QLabel* ipv4_value_ = nullptr;
  QLabel* access_value_ = nullptr;
  QComboBox* picker_ = nullptr;
  QLabel* network_warning_ = nullptr;
  QLabel* flash_ = nullptr;

  QWidget* event_list_ = nullptr;
  QVBoxLayout* event_layout_ = nullptr;
};

}  // namespace korvalin::companion::shell
