/*
 * Loads libcurl at run time with dlopen, binds each entry point it needs by name into a CurlApi
 * table, and then runs curl_global_init. curlApi keeps the table in a function-local static, so
 * the first caller loads it and later callers share it. Any failure prints the reason and aborts
 * instead of returning.
 */
#include "client/curl/curl_api.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace tessaline::net {

namespace {

// The platform seam: POSIX dynamic loading.
[[noreturn]] void unusable(const char* what) {
  std::fprintf(stderr, "libcurl cannot be used: %s\n", what);
  std::abort();
}

template <typename Fn>
void bind(void* lib, Fn& slot, const char* name) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) unusable(name);
  slot = reinterpret_cast<Fn>(sym);
}

CurlApi load() {
  // RTLD_NOW resolves every symbol at load time, so a broken library fails here rather than at a
  // later call. RTLD_LOCAL keeps libcurl's symbols out of the global namespace.
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) unusable(dlerror());
  CurlApi api{};
  bind(lib, api.global_init, "curl_global_init");
  bind(lib, api.easy_init, "curl_easy_init");
  bind(lib, api.easy_cleanup, "curl_easy_cleanup");
  bind(lib, api.easy_setopt, "curl_easy_setopt");
  bind(lib, api.easy_getinfo, "curl_easy_getinfo");
  bind(lib, api.easy_pause, "curl_easy_pause");
  bind(lib, api.easy_strerror, "curl_easy_strerror");
  bind(lib, api.free, "curl_free");
  bind(lib, api.multi_init, "curl_multi_init");
  bind(lib, api.multi_cleanup, "curl_multi_cleanup");
  bind(lib, api.multi_setopt, "curl_multi_setopt");
  bind(lib, api.multi_add_handle, "curl_multi_add_handle");
  bind(lib, api.multi_remove_handle, "curl_multi_remove_handle");
  bind(lib, api.multi_info_read, "curl_multi_info_read");
  bind(lib, api.multi_socket_action, "curl_multi_socket_action");
  bind(lib, api.multi_strerror, "curl_multi_strerror");
  bind(lib, api.slist_append, "curl_slist_append");
  bind(lib, api.slist_free_all, "curl_slist_free_all");
  bind(lib, api.url, "curl_url");
  bind(lib, api.url_cleanup, "curl_url_cleanup");
  bind(lib, api.url_get, "curl_url_get");
  bind(lib, api.url_set, "curl_url_set");
  bind(lib, api.url_strerror, "curl_url_strerror");
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) unusable("curl_global_init failed");
  return api;
}

}  // namespace

const CurlApi& curlApi() {
  // The language runs this initialisation once, even when several threads make the first call
  // together.
  static const CurlApi api = load();
  return api;
}

}  // namespace tessaline::net
