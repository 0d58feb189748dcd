// What of a hub repository makes the installed model, and how a complete
// download replaces the installed one. Internal to the fetch.
#pragma once

#include <filesystem>
#include <string>

namespace brintle::dictate {

// Whether the listed file belongs to the model: the top-level weight, JSON
// and text files.
bool wanted(const std::string& name);

// Replaces `target` (when it exists) by `fresh` in one step where the file
// system allows it; the old model ends up at `fresh` and is removed. Throws
// FetchError when the model cannot be moved into place.
void swapInto(const std::filesystem::path& fresh, const std::filesystem::path& target);

}  // namespace brintle::dictate
