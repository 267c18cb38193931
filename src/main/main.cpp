#include "chat_types/chat_json.hpp"
#include "main/startup.hpp"
#include "net/idle_trim.hpp"

#ifdef VESTIGAR_MIMALLOC
#include <mimalloc.h>
#endif

namespace {

// Run by each event loop's thread once its loop idles: what it kept for the next request goes
// back, the readers' buffers and then the allocator's free pages (mimalloc keeps those per thread
// and hands them back only while that thread allocates, so a loop that went quiet would keep
// them for good).
void give_back_memory() {
  vestigar::chat_types::release_reader_buffers();
#ifdef VESTIGAR_MIMALLOC
  mi_collect(true);
#endif
}

}  // namespace

// libcurl's dependencies bring in GnuTLS, used only by protocols this program never enables. Its
// library constructor would initialise it anyway (about 1 MiB resident for the whole life of the
// process); this documented hook skips that, and whoever uses GnuTLS still calls
// gnutls_global_init itself. The linker exports the symbol (see CMakeLists.txt).
extern "C" int _gnutls_global_init_skip() { return 1; }

int main(int argc, char** argv) {
  vestigar::net::IdleTrim::set_action(give_back_memory);
  return vestigar::main::run_process(argc, argv);
}
