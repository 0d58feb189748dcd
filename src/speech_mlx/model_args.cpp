/*
 * Reads option values out of a command's arguments and brings the model directory's path into one
 * spelling. Both work on text alone, apart from asking for the current directory, so the directory
 * need not exist.
 */
#include "speech_mlx/model_args.h"

namespace brintle::speech_mlx {

ModelArgs parseModelArgs(const std::vector<std::string>& args) {
  ModelArgs out;
  if (args.size() < 2) return out;
  size_t i = 1;
  while (i < args.size()) {
    const std::string& key = args[i];
    // An option that comes last has no value, so it falls through to the single-step skip and its
    // field keeps the default.
    const bool hasValue = i + 1 < args.size();
    if (hasValue && key == "--model-dir") {
      out.modelDirPath = args[i + 1];
    } else if (hasValue && key == "--variant") {
      out.variant = args[i + 1];
    } else if (hasValue && key == "--locale") {
      out.localeTag = args[i + 1];
    } else if (hasValue && key == "--device") {
      out.deviceUID = args[i + 1];
    } else {
      ++i;
      continue;
    }
    i += 2;
  }
  return out;
}

std::filesystem::path modelDirectoryLocation(const std::string& modelDirPath) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(modelDirPath, ec);
  if (ec) p = modelDirPath;
  std::string text = p.string();
  // Endings can uncover one another, so stripping repeats until neither matches: "/m/x/./" becomes
  // "/m/x/." and then "/m/x".
  for (;;) {
    if (text.size() > 1 && text.back() == '/') {
      text.pop_back();
    } else if (text.size() > 2 && text.compare(text.size() - 2, 2, "/.") == 0) {
      text.resize(text.size() - 2);
      if (text.empty()) text.assign(1, '/');
    } else {
      break;
    }
  }
  return text;
}

}  // namespace brintle::speech_mlx
