// The user's private runtime folder: where brintle-dictate keeps what no
// other user may hold or replace (the instance lock, instance_lock.h; the
// control socket, control_socket.h). $XDG_RUNTIME_DIR only when it is an
// absolute path to a folder of ours that no one else can write to; else
// /tmp/brintle-dictate-<uid>, made private.
#pragma once

#include <optional>
#include <string>

namespace brintle::dictate {

// A folder only this user can use, for the instance lock and the control
// socket: `xdgRuntimeDir` when it is an absolute path to a folder of ours
// that neither group nor others can write to (a sticky bit does not make an
// open folder private: another user still places their own files there),
// else `fallback` (made with mode 0700 when missing), which must be a folder
// of ours that no one else can enter: a link, another user's folder or an
// open one is refused (`why` says which), so no other user can hold the lock
// or stand in for the host. Thread-safe.
std::optional<std::string> privateRuntimeDir(const char* xdgRuntimeDir, const std::string& fallback,
                                             std::string& why);

// privateRuntimeDir for this process: $XDG_RUNTIME_DIR, else the fallback
// /tmp/brintle-dictate-<uid>. The host and `brintle-dictate toggle` both ask
// here, so they agree on one folder.
std::optional<std::string> userRuntimeDir(std::string& why);

}  // namespace brintle::dictate
