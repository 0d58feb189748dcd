// The user's private runtime folder: where brintle-dictate keeps what no
// other user may hold or replace (the instance lock, instance_lock.h).
#pragma once

#include <optional>
#include <string>

namespace brintle::dictate {

// A folder only this user can use, for the instance lock: `xdgRuntimeDir`
// when it is an absolute path to a folder of ours, else `fallback` (made
// with mode 0700 when missing), which must be a folder of ours that no one
// else can enter: a link, another user's folder or an open one is refused
// (`why` says which), so no other user can hold the lock. Thread-safe.
std::optional<std::string> privateRuntimeDir(const char* xdgRuntimeDir, const std::string& fallback,
                                             std::string& why);

}  // namespace brintle::dictate
