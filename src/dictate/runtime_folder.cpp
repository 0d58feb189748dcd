#include "dictate/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brintle::dictate {

std::optional<std::string> privateRuntimeDir(const char* xdgRuntimeDir, const std::string& fallback,
                                             std::string& why) {
  const uid_t uid = getuid();
  auto ours = [&](const std::string& dir, bool mustBePrivate) {
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return false;
    return !mustBePrivate || (st.st_mode & 077) == 0;
  };
  if (xdgRuntimeDir && *xdgRuntimeDir == '/' && ours(xdgRuntimeDir, false)) return std::string(xdgRuntimeDir);
  if (mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
    why = fallback + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!ours(fallback, true)) {
    why = fallback + " is not a private folder of this user";
    return std::nullopt;
  }
  return fallback;
}

}  // namespace brintle::dictate
