/*
 * Turns a display name into the path of its local X socket and probes such a path by connecting to
 * it.
 */
#include "dictate/display_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace brintle::dictate {

std::optional<std::string> localDisplaySocket(const std::string& display) {
  const size_t colon = display.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string host = display.substr(0, colon);
  if (!host.empty() && host != "unix") return std::nullopt;
  std::string number = display.substr(colon + 1);
  // For ":1.0" the text after the colon is "1.0", cut here to "1"; without a dot, find gives npos
  // and the whole text stays.
  number = number.substr(0, number.find('.'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return "/tmp/.X11-unix/X" + number;
}

bool acceptsConnections(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: assume the session goes on
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // Saved before close, which may overwrite errno.
  const int err = errno;
  close(fd);
  // Only a missing file or a refused connection counts as gone; another failure, such as EACCES,
  // leaves the answer true.
  return ok || (err != ENOENT && err != ECONNREFUSED);
}

}  // namespace brintle::dictate
