/*
 * Picks the state file's path from the environment, passing over a variable that is unset, empty
 * or relative; nothing is created on disk.
 */
#include "dictate/first_start_hint.h"

#include <cstdlib>

namespace brintle::dictate {

std::optional<std::string> stateFilePath() {
  if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s == '/') {
    return std::string(s) + "/brintle-dictate/hint-shown";
  }
  if (const char* h = std::getenv("HOME"); h && *h == '/') {
    return std::string(h) + "/.local/state/brintle-dictate/hint-shown";
  }
  return std::nullopt;
}

}  // namespace brintle::dictate
