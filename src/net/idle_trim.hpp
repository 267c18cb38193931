#pragma once

// Memory handed back by an event loop's thread once the loop has answered nothing for a while.
// What a thread keeps for the next request (pooled chunk buffers, reader buffers sized for the
// largest document, the allocator's free pages) saves work under load and is dead weight when
// the proxy idles. One timer per loop checks for quiet; it runs only while requests come, so an
// idle process is never woken. Everything here runs on the loop's one thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

namespace vestigar::net {

class IdleTrim final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  using Action = void (*)();
  static constexpr std::chrono::milliseconds kDefaultQuiet{250};

  // What every loop thread runs once quiet, after dropping the caches of this module; process
  // wide, set before serving. `quiet`: how long a loop must have had no request in flight and
  // none started.
  static void set_action(Action action, std::chrono::milliseconds quiet = kDefaultQuiet) noexcept;

  // The trimmer of the loop `executor` belongs to (a loop run by exactly one thread).
  static IdleTrim& of(const boost::asio::any_io_executor& executor);

  explicit IdleTrim(boost::asio::execution_context& context);

  // One request being answered on this loop, from its start until its answer is written.
  class Busy {
   public:
    explicit Busy(IdleTrim* trim, const boost::asio::any_io_executor& executor) : trim_(trim) {
      if (trim_ != nullptr) trim_->begin(executor);
    }
    ~Busy() {
      if (trim_ != nullptr) trim_->end();
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    IdleTrim* trim_;
  };

  // How often this loop has given memory back.
  std::uint64_t trims() const noexcept { return trims_; }

 private:
  void shutdown() override;
  void begin(const boost::asio::any_io_executor& executor);
  void end() noexcept { --in_flight_; }
  void arm();
  void check();

  std::optional<boost::asio::steady_timer> timer_;  // made with the first request's executor
  std::uint64_t started_ = 0;                       // requests begun on this loop
  std::uint64_t seen_ = 0;                          // started_ at the last check
  std::uint32_t in_flight_ = 0;
  std::uint64_t trims_ = 0;
  bool armed_ = false;
  bool shut_down_ = false;
};

}  // namespace vestigar::net
