/*
 * Builds the logger from the filter text, the colour setting and the optional daily file, installs
 * it, then registers exit handlers that drain its outputs. The handlers reach the writers through
 * raw pointers, which stay valid because an installed logger is never freed. Any failure returns
 * an error text before a handler is registered.
 */
#include "main/init_logging.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "log/colour.hpp"
#include "log/file_writer.hpp"
#include "log/filter.hpp"
#include "log/standard_logger.hpp"

namespace vestigar::main {
namespace {

log::FileWriter* g_file_writer = nullptr;
log::ConsoleWriter* g_console_writer = nullptr;

// At a normal process end the lines queued so far are written out; the wait for the file is
// bounded so that a stuck disk cannot hold the exit.
void drain_file_writer() {
  if (g_file_writer != nullptr) g_file_writer->stop(std::chrono::seconds(1));
}

void drain_console_writer() {
  if (g_console_writer != nullptr) g_console_writer->stop();
}

}  // namespace

std::expected<void, std::string> init_logging(std::string_view filter_text,
                                              const config::LoggingConfig& logging) {
  log::Filter filter = log::Filter::parse(filter_text);
  const log::Colour colour = log::colour_from_environment();

  std::unique_ptr<log::FileWriter> file_writer;
  if (logging.file) {
    auto file = log::DailyFile::open(*logging.file, std::chrono::system_clock::now());
    if (!file) return std::unexpected("initializing rolling file appender failed: " + file.error());
    auto writer = log::FileWriter::start(std::move(*file));
    if (!writer) return std::unexpected(std::move(writer.error()));
    file_writer = std::move(*writer);
  }

  // Taken before the move below, which leaves file_writer null.
  log::FileWriter* writer = file_writer.get();
  auto logger = std::make_unique<log::StandardLogger>(std::move(filter), colour, STDOUT_FILENO,
                                                      std::move(file_writer));
  log::ConsoleWriter& console = logger->console_writer();
  if (!log::install(std::move(logger))) {
    return std::unexpected(std::string("failed to set global default subscriber"));
  }
  // Published only after a successful install: a rejected logger is destroyed together with its
  // console writer.
  g_console_writer = &console;
  std::atexit(drain_console_writer);
  if (writer != nullptr) {
    g_file_writer = writer;
    // Exit handlers run in reverse order of registration, so the file is drained before the
    // console.
    std::atexit(drain_file_writer);
  }
  return {};
}

}  // namespace vestigar::main
