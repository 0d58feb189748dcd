// Models installed by `brintle-dictate --fetch-model`: one directory per hub
// identifier OWNER/NAME under $XDG_DATA_HOME/brintle/models
// (~/.local/share/brintle/models without XDG_DATA_HOME). Pure functions;
// thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "dictate/dictate_config.h"

namespace brintle::dictate {

// Why `id` is not a model identifier (OWNER/NAME, each part 1 to 96 letters,
// digits, '.', '_' or '-', starting with a letter or digit, without ".."),
// or nothing when it is one.
std::optional<std::string> modelIdProblem(const std::string& id);

// The directory holding the installed models, or nothing when neither an
// absolute XDG_DATA_HOME nor HOME is set.
std::optional<std::filesystem::path> modelsRoot(const EnvLookup& env);

// Where the model `id` (a valid identifier) is installed: <root>/OWNER/NAME.
std::optional<std::filesystem::path> installedModelPath(const std::string& id, const EnvLookup& env);

}  // namespace brintle::dictate
