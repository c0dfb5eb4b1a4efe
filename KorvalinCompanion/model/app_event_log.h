#pragma once

// The companion's in-memory list of notable events of the local service
// (started, stopped, failed, settings changed). Never written to disk: it
// lives exactly as long as the window shell that owns it.

#include <QObject>
#include <QUuid>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalin::companion::model {

enum class AppEventLevel { kInfo, kWarning, kError };

// "info", "warning" or "error".
std::string_view RawValue(AppEventLevel level);

struct AppEventEntry {
  QUuid id;
  std::chrono::system_clock::time_point date;
  AppEventLevel level = AppEventLevel::kInfo;
  std::string source;   // who wrote it, such as "服务" for the service controls
  std::string message;  // the text the owner sees
};

// AppEventLog keeps at most `limit()` entries, oldest first. Every change of
// the list emits entriesChanged, clearing an empty log included. Main thread
// only.
class AppEventLog : public QObject {
  Q_OBJECT

 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit AppEventLog(QObject* parent = nullptr);
  // `now` dates the entries (tests pin it).
  explicit AppEventLog(Clock now, QObject* parent = nullptr);

  const std::vector<AppEventEntry>& entries() const { return entries_; }
  int limit() const { return kLimit; }

  // Adds one entry with a new id and the current time at the end, then drops
  // the oldest beyond the limit (a second change, signalled again).
  void append(AppEventLevel level, std::string source, std::string message);
  void clear();

 signals:
  void entriesChanged();

 private:
  static constexpr int kLimit = 500;

  Clock now_;
  std::vector<AppEventEntry> entries_;
};

}  // namespace korvalin::companion::model
