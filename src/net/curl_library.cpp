/*
 * Binds libcurl at run time: opens the shared library, looks up each entry point by name and
 * stores the addresses in one process-wide table. load_curl() runs this once and keeps the result,
 * and curl() then hands out the same table without any check. Callers must therefore see
 * load_curl() succeed before they call through curl().
 */
#include "net/curl_library.hpp"

#include <dlfcn.h>

#include <csignal>
#include <mutex>

namespace vestigar::net {
namespace {

// Static storage, so the pointers are null until open_library() fills them.
CurlLibrary library;
std::expected<const CurlLibrary*, std::string> outcome = std::unexpected(std::string());

// Keeps only the first name that fails, so the error message names one symbol even if several are
// absent.
template <typename Function>
bool resolve(void* handle, Function& slot, const char* name, std::string& missing) {
  slot = reinterpret_cast<Function>(::dlsym(handle, name));
  if (slot == nullptr && missing.empty()) missing = name;
  return slot != nullptr;
}

std::expected<const CurlLibrary*, std::string> open_library() {
  // The library's binary-interface name: libcurl has kept it since 2006.
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror() may return null, from which a std::string must not be built.
    const char* why = ::dlerror();
    return std::unexpected(why != nullptr ? std::string(why) : std::string("cannot load libcurl"));
  }
  std::string missing;
  CurlLibrary& l = library;
  resolve(handle, l.global_init, "curl_global_init", missing);
  resolve(handle, l.easy_strerror, "curl_easy_strerror", missing);
  resolve(handle, l.easy_init, "curl_easy_init", missing);
  resolve(handle, l.easy_cleanup, "curl_easy_cleanup", missing);
  resolve(handle, l.easy_reset, "curl_easy_reset", missing);
  resolve(handle, l.easy_setopt, "curl_easy_setopt", missing);
  resolve(handle, l.easy_getinfo, "curl_easy_getinfo", missing);
  resolve(handle, l.easy_pause, "curl_easy_pause", missing);
  resolve(handle, l.multi_init, "curl_multi_init", missing);
  resolve(handle, l.multi_cleanup, "curl_multi_cleanup", missing);
  resolve(handle, l.multi_setopt, "curl_multi_setopt", missing);
  resolve(handle, l.multi_add_handle, "curl_multi_add_handle", missing);
  resolve(handle, l.multi_remove_handle, "curl_multi_remove_handle", missing);
  resolve(handle, l.multi_socket_action, "curl_multi_socket_action", missing);
  resolve(handle, l.multi_info_read, "curl_multi_info_read", missing);
  resolve(handle, l.slist_append, "curl_slist_append", missing);
  resolve(handle, l.slist_free_all, "curl_slist_free_all", missing);
  resolve(handle, l.url, "curl_url", missing);
  resolve(handle, l.url_set, "curl_url_set", missing);
  resolve(handle, l.url_cleanup, "curl_url_cleanup", missing);
  // Must precede the calls below, which go through the pointers just looked up.
  if (!missing.empty()) return std::unexpected("libcurl.so.4 has no " + missing);
  // curl reports broken connections as errors; the signal would end the process.
  std::signal(SIGPIPE, SIG_IGN);
  const CURLcode init = l.global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return std::unexpected(std::string(l.easy_strerror(init)));
  return &library;
}

}  // namespace

std::expected<const CurlLibrary*, std::string> load_curl() {
  static std::once_flag once;
  // Concurrent first callers wait here until the load ends. A failure is returned, not thrown, so
  // it also counts as done and is not retried.
  std::call_once(once, [] { outcome = open_library(); });
  return outcome;
}

const CurlLibrary& curl() { return library; }

}  // namespace vestigar::net
