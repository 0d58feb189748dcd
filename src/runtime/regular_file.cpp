/*
 * Opens files by path, refuses all but regular ones, and reads them into memory up to a limit.
 * Both functions share one open step, which hands the caller a checked descriptor to own and
 * close. Failures to open or read are thrown as filesystem errors that carry the path.
 */
#include "runtime/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace brintle::runtime {

namespace fs = std::filesystem;

int openRegularFile(const fs::path& path) {
  // O_NONBLOCK lets the open of a FIFO return without a writer; O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw fs::filesystem_error("cannot open file", path, std::error_code(errno, std::generic_category()));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw fs::filesystem_error("cannot open file", path, std::error_code(err, std::generic_category()));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw fs::filesystem_error("not a regular file", path, std::make_error_code(std::errc::invalid_argument));
  }
  // Regular files never block; clearing the flag keeps reads plain.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::string readRegularFile(const fs::path& path, size_t limit, bool* complete) {
  const int fd = openRegularFile(path);
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(std::min<size_t>(static_cast<size_t>(st.st_size), limit) + 1);
  bool ended = false;
  char buf[65536];
  while (!ended) {
    // One byte past the limit tells whether the file goes on.
    const size_t remaining = limit - out.size();
    // With a limit of 10 and 10 bytes held, this asks for 1 more; if it arrives, the size is 11,
    // `complete` becomes false and the result is cut to 10. Adding one only in the small case
    // keeps the largest limit from wrapping to 0.
    const size_t want = remaining >= sizeof buf ? sizeof buf : remaining + 1;
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw fs::filesystem_error("cannot read file", path, std::error_code(err, std::generic_category()));
    }
    if (n == 0) ended = true;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) break;
  }
  ::close(fd);
  if (complete) *complete = out.size() <= limit;
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace brintle::runtime
