#pragma once

namespace vestigar::log {

// A small number for the calling thread: 1, 2, 3, … in the order in which threads first ask.
// The process entry asks first so that the main thread is number 1.
unsigned thread_number() noexcept;

}  // namespace vestigar::log
