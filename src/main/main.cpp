#include "chat_types/chat_json.hpp"
#include "main/startup.hpp"
#include "net/idle_trim.hpp"
#include "server/token_usage.hpp"

#ifdef VESTIGAR_MIMALLOC
#include <mimalloc.h>

#include <mutex>
#endif

namespace {

#ifdef VESTIGAR_MIMALLOC
long g_decommit_delay = 0;  // mimalloc's setting at start-up
std::mutex g_decommit_mutex;

// mimalloc (2.0.9) hands free pages back to the system only some milliseconds after they were
// freed, and then only when the owning thread next takes a page from the same segment: a thread
// that went quiet keeps them. So: collect with the delay set to zero (what is freed now goes back
// at once), then take and free a few large blocks, each of which makes mimalloc return what is
// overdue in the segment it comes from. Under the mutex, so that two loops going quiet together
// do not restore each other's zero.
void return_free_pages() {
  const std::lock_guard lock(g_decommit_mutex);
  mi_option_set(mi_option_decommit_delay, 0);
  mi_heap_collect(mi_heap_get_backing(), true);
  mi_collect(true);
  void* blocks[4];
  for (void*& block : blocks) block = mi_malloc(1 << 20);
  for (void* block : blocks) mi_free(block);
  mi_option_set(mi_option_decommit_delay, g_decommit_delay);
}

// What a loop makes at start and on first use (services, coroutine frames, timers) lives as long
// as the process. Under load the allocator fills every 64 KiB page that holds one such block with
// short-lived blocks of the same size, and the page stays resident after they are freed: some
// 64 KiB per size class and thread that never comes back. So once a loop has first gone quiet,
// start-up and first use behind it, its thread allocates from a heap of its own: the load's
// blocks no longer share pages with those, and its pages go back once it has passed, but for the
// few that its own lasting blocks (handler memory Asio caches, armed timers) keep. (When the thread
// ends, mimalloc hands this heap's pages to the thread's first heap.)
void separate_load_heap() {
  thread_local bool separated = false;
  if (separated) return;
  separated = true;
  if (mi_heap_t* heap = mi_heap_new(); heap != nullptr) mi_heap_set_default(heap);
}
#endif

// Run by each event loop's thread once its loop idles: what it kept for the next request goes
// back, the readers' buffers and then the allocator's free pages.
void give_back_memory() {
  vestigar::chat_types::release_reader_buffers();
  vestigar::server::release_usage_buffers();
#ifdef VESTIGAR_MIMALLOC
  return_free_pages();
  separate_load_heap();
#endif
}

}  // namespace

// libcurl's dependencies (loaded with libcurl on first use) bring in GnuTLS, used only by protocols
// this program never enables. Its library constructor would initialise it anyway (about 1 MiB
// resident for the whole life of the process); this documented hook skips that, and whoever uses
// GnuTLS still calls gnutls_global_init itself. The linker exports the symbol (see CMakeLists.txt).
extern "C" int _gnutls_global_init_skip() { return 1; }

int main(int argc, char** argv) {
#ifdef VESTIGAR_MIMALLOC
  g_decommit_delay = mi_option_get(mi_option_decommit_delay);
#endif
  vestigar::net::IdleTrim::set_action(give_back_memory);
  return vestigar::main::run_process(argc, argv);
}
