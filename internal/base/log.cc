#include "internal/base/log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace korvalin::base {
namespace {

// One lock for the capture sink and the logger, so lines never interleave.
std::mutex& LogMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::function<void(std::string_view)>& CaptureSink() {  // guarded by LogMutex()
  static auto* sink = new std::function<void(std::string_view)>();
  return *sink;
}

spdlog::logger& Logger() {
  // Never destroyed: threads may still log while statics are torn down.
  static spdlog::logger* logger = [] {
    auto* made = new spdlog::logger("korvalin", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    made->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
    made->set_level(spdlog::level::trace);
    made->flush_on(spdlog::level::trace);
    return made;
  }();
  return *logger;
}

}  // namespace

void LogLine(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::lock_guard lock(LogMutex());
  if (CaptureSink()) {
    CaptureSink()(message);
    return;
  }
  Logger().log(spdlog::level::info, spdlog::string_view_t(message.data(), message.size()));
}

LogCapture::LogCapture(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(LogMutex());
  previous_ = std::exchange(CaptureSink(), std::move(sink));
}

LogCapture::~LogCapture() {
  std::lock_guard lock(LogMutex());
  CaptureSink() = std::move(previous_);
}

}  // namespace korvalin::base
