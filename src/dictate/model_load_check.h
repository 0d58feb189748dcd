// The check that a downloaded model loads, before it replaces the installed
// one: `brintle-speech-mlx serve` is started on the staged model and ended
// again. Internal to the fetch command.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brintle::dictate {

// Loads the model with `program` serve; a "ready" event means it loaded
// (nothing returned); an "error" event, an exit or a timeout gives the reason.
std::optional<std::string> loadCheck(const std::string& program, const std::filesystem::path& dir,
                                     const std::string& variant);

}  // namespace brintle::dictate
