#include "log/console_writer.hpp"

#include <unistd.h>

#include <cerrno>

namespace vestigar::log {

void ConsoleWriter::write(std::string_view line) noexcept {
  std::lock_guard lock(mutex_);
  while (!line.empty()) {
    const ssize_t written = ::write(fd_, line.data(), line.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace vestigar::log
