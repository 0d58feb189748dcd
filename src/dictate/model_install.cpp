#include "dictate/model_install.h"

#include <fcntl.h>
#include <stdio.h>

#include <cstring>

#include "dictate/fetch_support.h"

namespace brintle::dictate {

namespace fs = std::filesystem;

bool wanted(const std::string& name) {
  if (name.find('/') != std::string::npos) return false;
  for (const char* ext : {".safetensors", ".json", ".txt"}) {
    const size_t n = std::strlen(ext);
    if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) return true;
  }
  return false;
}

void swapInto(const fs::path& fresh, const fs::path& target) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) {
    fs::rename(fresh, target, ec);
    if (ec) throw FetchError{"cannot move the model into " + target.string() + ": " + ec.message()};
    return;
  }
  if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    // No atomic exchange here: move the old one aside first.
    const fs::path aside = target.parent_path() / ("." + target.filename().string() + ".old");
    fs::remove_all(aside, ec);
    fs::rename(target, aside, ec);
    if (ec) throw FetchError{"cannot move the installed model aside: " + ec.message()};
    fs::rename(fresh, target, ec);
    if (ec) {
      std::error_code back;
      fs::rename(aside, target, back);
      throw FetchError{"cannot move the model into " + target.string() + ": " + ec.message()};
    }
    fs::remove_all(aside, ec);
    return;
  }
  fs::remove_all(fresh, ec);
}

}  // namespace brintle::dictate
