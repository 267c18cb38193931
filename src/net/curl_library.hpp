#pragma once

// libcurl, loaded on first use. It serves only https and proxied transfers, and it maps some
// thirty libraries of its own (TLS stacks, LDAP, SSH, IDN...) that a process talking plain http
// never needs; loading it late keeps them out of such a process's memory.

#include <curl/curl.h>

#include <expected>
#include <string>

namespace vestigar::net {

// The entry points this program calls, as the loaded library has them.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_cleanup) url_cleanup;
};

// Loads the library once per process and runs its global set-up; every later call gives the
// first call's outcome. Fails with the loader's or the library's text.
std::expected<const CurlLibrary*, std::string> load_curl();

// The loaded library. Only after load_curl() succeeded.
const CurlLibrary& curl();

}  // namespace vestigar::net
