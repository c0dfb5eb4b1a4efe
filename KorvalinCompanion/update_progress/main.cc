// korvalin-update-progress <status file>: the small window that shows the
// installer's steps while no companion runs. It only reads the status file,
// every 0.3 s, and closes on "done", or once the line has not changed for
// ten minutes (an installer that stopped at a failing step never writes
// "done").

#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <string>

#include "KorvalinCompanion/core/update_installer.h"

namespace {

constexpr int kPollMilliseconds = 300;
constexpr qint64 kQuietLimitMilliseconds = 10 * 60 * 1000;

}  // namespace

int main(int argc, char** argv) {
  using namespace korvalin::companion::core;
  QApplication app(argc, argv);
  if (argc != 2) return 2;
  const std::string status_file = argv[1];

  QWidget window(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::CustomizeWindowHint |
                              Qt::WindowStaysOnTopHint);
  window.setWindowTitle(QString::fromUtf8("Korvalin相册伴侣"));
  window.setFixedSize(360, 120);
  auto* label = new QLabel(
      QString::fromUtf8(kStatusStopping.data(), static_cast<qsizetype>(kStatusStopping.size())),
      &window);
  label->setGeometry(24, 46, 312, 28);
  QFont font = label->font();
  font.setPointSize(15);
  label->setFont(font);
  if (const QScreen* screen = app.primaryScreen()) {
    window.move(screen->availableGeometry().center() - window.rect().center());
  }
  window.show();
  window.raise();
  window.activateWindow();

  std::string shown;
  QElapsedTimer quiet;
  quiet.start();
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    const std::string step = ReadProgressStep(status_file);
    if (step == kStatusDone || quiet.elapsed() > kQuietLimitMilliseconds) {
      window.hide();
      app.quit();
      return;
    }
    if (step != shown) {
      shown = step;
      quiet.restart();
      label->setText(QString::fromStdString(step));
    }
  });
  poll.start(kPollMilliseconds);
  return app.exec();
}
