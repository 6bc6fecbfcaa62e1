/*
 * Output sinks that write straight to file descriptors. Standard output and standard error are
 * wrapped without being owned. A file opened for appending is owned, so its descriptor is closed
 * with the sink. System errors become lower-case texts.
 */
#include "ops/platform_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tessaline {
namespace {

// "no such file or directory": system texts in the lower-case style of the
// program's own error messages.
std::string reason(int err) {
  std::string text = std::generic_category().message(err);
  // Adding 32 turns an ASCII capital into its lower-case letter; any other first character stays
  // as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

FdSink::~FdSink() {
  if (owned_) ::close(fd_);
}

Status FdSink::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal that interrupts the call is retried, not reported.
      if (errno == EINTR) continue;
      return fail("write: " + reason(errno));
    }
    // A partial write drops only the bytes that were accepted, so the loop sends the rest; 10
    // bytes with n = 4 leaves 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::shared_ptr<OutputSink> standardOutputSink() {
  // Not owned, so the process's own stream stays open after the sink is gone.
  return std::make_shared<FdSink>(STDOUT_FILENO, false);
}

std::shared_ptr<OutputSink> standardErrorSink() {
  return std::make_shared<FdSink>(STDERR_FILENO, false);
}

Result<std::shared_ptr<OutputSink>> openAppendOnlyFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail("open " + path + ": " + reason(errno));
  return std::make_shared<FdSink>(fd, true);
}

}  // namespace tessaline
