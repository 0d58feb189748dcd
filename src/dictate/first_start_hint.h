// The first-start hint (how to dictate) is shown on the first start for this
// user: the desktop session (platform/session, firstStart) remembers that
// start in this state file, so a later start stays quiet.
#pragma once

#include <optional>
#include <string>

namespace brintle::dictate {

// Where the host remembers that it has shown the first-start hint
// ($XDG_STATE_HOME, else ~/.local/state); nothing when neither is an
// absolute path (every start then counts as the first).
std::optional<std::string> stateFilePath();

}  // namespace brintle::dictate
