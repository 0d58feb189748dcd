/*
 * Checks model identifiers and maps them to directories using just the given environment lookup,
 * without touching the disk.
 */
#include "dictate/model_store.h"

#include <cctype>

namespace brintle::dictate {

namespace fs = std::filesystem;

std::optional<std::string> modelIdProblem(const std::string& id) {
  const size_t slash = id.find('/');
  // Exactly one slash is required: "a/b/c" fails here, while "a/" passes and is refused below for
  // its empty part.
  if (slash == std::string::npos || id.find('/', slash + 1) != std::string::npos) {
    return "a model identifier has the form OWNER/NAME";
  }
  for (const std::string& part : {id.substr(0, slash), id.substr(slash + 1)}) {
    if (part.empty() || part.size() > 96) return "each part of OWNER/NAME has 1 to 96 characters";
    // Also keeps a model's name from matching a staging directory, whose name starts with a dot.
    if (!std::isalnum(static_cast<unsigned char>(part[0]))) return "OWNER and NAME start with a letter or digit";
    for (char c : part) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (u >= 0x80 || !(std::isalnum(u) || c == '.' || c == '_' || c == '-')) {
        return "OWNER and NAME hold only letters, digits, '.', '_' and '-'";
      }
    }
    if (part.find("..") != std::string::npos) return "OWNER and NAME must not contain \"..\"";
  }
  return std::nullopt;
}

std::optional<fs::path> modelsRoot(const EnvLookup& env) {
  // A relative XDG_DATA_HOME is treated as unset, and HOME is tried next.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / "brintle" / "models";
  }
  if (auto home = env("HOME"); home && !home->empty()) {
    return fs::path(*home) / ".local" / "share" / "brintle" / "models";
  }
  return std::nullopt;
}

std::optional<fs::path> installedModelPath(const std::string& id, const EnvLookup& env) {
  auto root = modelsRoot(env);
  // The check must come before the join, since an absolute id would replace the root.
  if (!root || modelIdProblem(id)) return std::nullopt;
  return *root / id;
}

}  // namespace brintle::dictate
