/*
 * Reads a whole file into memory through stdio, refusing one larger than kMaxFileBytes, and words
 * system errors as strerror text with the first letter lowered.
 */
#include "base/file_read.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tessaline {

std::string systemErrorText(int errnum) {
  std::string text = std::strerror(errnum);
  // Lowers only a capital that is not followed by another capital, so "No such file" becomes "no
  // such file" while a text opening with a run of capitals stays as is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Result<std::string> readWholeFile(const std::string& path) {
  // Cleared so that a failed fopen that sets no errno is reported as ENOENT instead of a stale
  // value.
  errno = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return fail("open " + path + ": " + systemErrorText(errno != 0 ? errno : ENOENT));
  std::string data;
  char buf[65536];
  while (true) {
    errno = 0;
    std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    // Written as a subtraction so the size check cannot overflow; data.size() never passes
    // kMaxFileBytes at this point.
    if (n > kMaxFileBytes - data.size()) {
      return fail(path + ": file is larger than " + std::to_string(kMaxFileBytes) + " bytes");
    }
    data.append(buf, n);
    // fread returns a short count only at the end of the file or on an error.
    if (n < sizeof buf) {
      if (std::ferror(f.get())) {
        return fail("read " + path + ": " + systemErrorText(errno != 0 ? errno : EIO));
      }
      break;
    }
  }
  return data;
}

}  // namespace tessaline
