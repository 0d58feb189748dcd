// Options of `listen` and `serve`: "--model-dir", "--variant", "--locale",
// "--device", each followed by its value. Pure; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brintle::speech_mlx {

struct ModelArgs {
  std::optional<std::string> modelDirPath;
  std::string variant = "0.6b";
  std::optional<std::string> localeTag;
  std::optional<std::string> deviceUID;
};

// `args` are the program arguments without the program path; element 0 is
// the command word. A known option followed by a value takes it unchanged
// (even when the value looks like an option) and skips both; anything else
// is skipped one argument at a time. A later occurrence wins.
ModelArgs parseModelArgs(const std::vector<std::string>& args);

// The model directory's location as the program uses and names it: absolute
// (a relative path counts from the current directory), without a trailing
// separator or "." component. Nothing else is resolved.
std::filesystem::path modelDirectoryLocation(const std::string& modelDirPath);

}  // namespace brintle::speech_mlx
