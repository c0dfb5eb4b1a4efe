/*
 * Keeps a bounded list of events in memory and signals each change to its listeners. Entries are
 * appended at the end and dated by a clock passed in or taken from the system.
 */
#include "KorvalinCompanion/model/app_event_log.h"

namespace korvalin::companion::model {

std::string_view RawValue(AppEventLevel level) {
  switch (level) {
    case AppEventLevel::kInfo:
      return "info";
    case AppEventLevel::kWarning:
      return "warning";
    case AppEventLevel::kError:
      return "error";
  }
  return "info";
}

AppEventLog::AppEventLog(QObject* parent)
    : AppEventLog([] { return std::chrono::system_clock::now(); }, parent) {}

AppEventLog::AppEventLog(Clock now, QObject* parent) : QObject(parent), now_(std::move(now)) {}

void AppEventLog::append(AppEventLevel level, std::string source, std::string message) {
  entries_.push_back(AppEventEntry{.id = QUuid::createUuid(),
                                   .date = now_(),
                                   .level = level,
                                   .source = std::move(source),
                                   .message = std::move(message)});
  emit entriesChanged();
  // Listeners to the first signal can briefly see 501 entries; then 501 - 500 = 1 is dropped from
  // the front, and the second signal reports that.
  if (entries_.size() > static_cast<size_t>(kLimit)) {
    entries_.erase(entries_.begin(),
                   entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - kLimit));
    emit entriesChanged();
  }
}

void AppEventLog::clear() {
  entries_.clear();
  emit entriesChanged();
}

}  // namespace korvalin::companion::model
