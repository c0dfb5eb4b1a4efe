// KorvalinCompanion: the desktop companion. One per user session; a second
// start brings the first one's main window forward and ends.

#include <QApplication>
#include <QIcon>

#include "KorvalinCompanion/app/companion_tray.h"
#include "KorvalinCompanion/app/main_window.h"
#include "KorvalinCompanion/app/single_instance.h"
#include "KorvalinCompanion/app/update_presenter.h"
#include "KorvalinCompanion/model/companion_app_model.h"
#include "KorvalinCompanion/model/quit_signals.h"
#include "KorvalinCompanion/model/update_model.h"
#include "KorvalinCompanion/widgets/companion_card.h"
#include "KorvalinCompanion/widgets/palette.h"

namespace {

using namespace korvalin::companion;

// The window's start-up work: the service resumed after a self-update
// first, then the update check of this launch.
QCoro::Task<void> StartUp(model::CompanionAppModel& model, model::CompanionUpdateModel& updates,
                          model::UpdateServiceHooks& service) {
  co_await model.resumeServiceIfNeeded();
  co_await updates.autoCheckForUpdates(service);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("KorvalinCompanion"));
  // Closing the window leaves the companion in the tray.
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setStyle(QStringLiteral("Fusion"));
  const core::CompanionPalette palette{.scheme = widgets::ApplicationScheme()};
  QApplication::setPalette(widgets::QtPaletteFor(palette));
  QIcon icon;
  for (const int side : {16, 24, 32, 36, 48, 64, 128}) {
    icon.addPixmap(widgets::BrandTilePixmap(palette, side));
  }
  QApplication::setWindowIcon(icon);

  app::MainWindow* shown_window = nullptr;
  app::SingleInstance instance(app::SingleInstance::DefaultDirectory());
  if (!instance.Claim([&shown_window] {
        if (shown_window != nullptr) shown_window->ScheduleShowAndRaise();
      })) {
    return 0;
  }

  model::CompanionAppModel model(model::MakeApplicationCollaborators());
  app::DialogUpdatePresenter presenter(model);
  model::CompanionUpdateModel updates(model::RunningUpdateSettings(), presenter);
  app::AppModelServiceHooks service(model);

  app::MainWindow window(model,
                         [&] { QCoro::connect(StartUp(model, updates, service), &window, [] {}); });
  shown_window = &window;
  app::CompanionTray tray(model, updates, service, palette,
                          [&window] { window.ScheduleShowAndRaise(); });
  model::QuitSignalWatcher quit_signals([&model] { model::QuitApplication(model); });
  // However the application ends, the daemon is stopped or released; after
  // the menu's quit this finds nothing left to do.
  QObject::connect(&application, &QCoreApplication::aboutToQuit, &model,
                   [&model] { model.handleAppTermination(); });

  window.ShowAndRaise();
  window.ScheduleShowAndRaise();
  return QApplication::exec();
}
