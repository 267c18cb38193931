#include "log/log.hpp"

#include <atomic>

namespace vestigar::log {
namespace {

// Installed once and never freed: records may be emitted until the very end of the process.
std::atomic<Logger*> g_logger{nullptr};
std::atomic<Logger*> g_capture{nullptr};

}  // namespace

bool install(std::unique_ptr<Logger> logger) {
  Logger* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) {
    return false;
  }
  logger.release();  // owned by the process from here on
  return true;
}

void set_capture(Logger* capture) noexcept { g_capture.store(capture, std::memory_order_release); }

bool enabled(Level level, std::string_view target) noexcept {
  if (Logger* capture = g_capture.load(std::memory_order_acquire);
      capture != nullptr && capture->enabled(level, target)) {
    return true;
  }
  Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) noexcept {
  if (Logger* capture = g_capture.load(std::memory_order_acquire);
      capture != nullptr && capture->enabled(level, target)) {
    capture->write(level, target, message);
  }
  if (Logger* logger = g_logger.load(std::memory_order_acquire);
      logger != nullptr && logger->enabled(level, target)) {
    logger->write(level, target, message);
  }
}

}  // namespace vestigar::log
