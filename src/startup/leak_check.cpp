/*
 * Detects an AddressSanitizer build through either compiler's test and calls the sanitizer's leak
 * check directly only there.
 */
#include "startup/leak_check.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define TESSALINE_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSALINE_LEAK_CHECK 1
#endif
#endif

#ifdef TESSALINE_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace tessaline {

void checkLeaksNow() {
#ifdef TESSALINE_LEAK_CHECK
  __lsan_do_leak_check();
#endif
}

}  // namespace tessaline
