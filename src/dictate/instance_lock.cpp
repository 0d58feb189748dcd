/*
 * Builds a lock file name from the user id and display and tries an exclusive flock on it without
 * waiting; the lock lasts while the returned descriptor stays open.
 */
#include "dictate/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>

#include "dictate/runtime_folder.h"

namespace brintle::dictate {

int takeInstanceLock(const std::string& display, std::string& path) {
  std::string name;
  // ":0" becomes "_0", so a display cannot bring a '/' into the path.
  for (char ch : display) name.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
  std::string why;
  const std::optional<std::string> dir = userRuntimeDir(why);
  if (!dir) {
    path = why;
    return -2;
  }
  path = *dir + "/brintle-dictate-" + std::to_string(getuid()) + "-" + name + ".lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -2;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  // Saved first because close() may overwrite errno.
  const int err = errno;
  close(fd);
  return err == EWOULDBLOCK ? -1 : -2;
}

}  // namespace brintle::dictate
