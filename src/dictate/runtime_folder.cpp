/*
 * Picks a runtime folder owned by the calling user: the environment's if it passes, else a
 * fallback that is created when missing and held to a stricter check.
 */
#include "dictate/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace brintle::dictate {

std::optional<std::string> privateRuntimeDir(const char* xdgRuntimeDir, const std::string& fallback,
                                             std::string& why) {
  const uid_t uid = getuid();
  // `closed`: the permission bits that must be off.
  auto ours = [&](const std::string& dir, mode_t closed) {
    struct stat st {};
    // lstat judges a link itself, so a link to a good folder fails S_ISDIR.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return false;
    return (st.st_mode & closed) == 0;
  };
  // Mode 0755 passes here (0755 & 022 is 0) but would fail the fallback's 077.
  if (xdgRuntimeDir && *xdgRuntimeDir == '/' && ours(xdgRuntimeDir, 022)) return std::string(xdgRuntimeDir);
  // EEXIST is left to the check below, which judges the existing entry.
  if (mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
    why = fallback + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!ours(fallback, 077)) {
    why = fallback + " is not a private folder of this user";
    return std::nullopt;
  }
  return fallback;
}

std::optional<std::string> userRuntimeDir(std::string& why) {
  return privateRuntimeDir(std::getenv("XDG_RUNTIME_DIR"), "/tmp/brintle-dictate-" + std::to_string(getuid()), why);
}

}  // namespace brintle::dictate
