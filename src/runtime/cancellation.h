// The cancellation error: thrown by a cancellation check when a running
// decode must stop. Everything between the check and the owner of the work
// passes it on unchanged.
#pragma once

#include <functional>
#include <stdexcept>

namespace brintle::runtime {

class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("cancelled") {}
};

// An operation without arguments that returns, or throws (usually
// CancellationError) when the work must stop.
using CancellationCheck = std::function<void()>;

// The check of the work running on this thread, for loops far below the
// owner of that work that take no check of their own (the layers of a
// network): the owner opens a scope around the work, the loops call
// checkCancellationHere() between their steps. Scopes nest; the innermost
// one counts. The check must outlive its scope.
class CancellationScope {
 public:
  explicit CancellationScope(const CancellationCheck& check) : previous_(current()) {
    current() = check ? &check : nullptr;
  }
  ~CancellationScope() { current() = previous_; }
  CancellationScope(const CancellationScope&) = delete;
  CancellationScope& operator=(const CancellationScope&) = delete;

  static const CancellationCheck*& current() {
    static thread_local const CancellationCheck* check = nullptr;
    return check;
  }

 private:
  const CancellationCheck* previous_;
};

// Runs the innermost scope's check on this thread (nothing outside a scope).
inline void checkCancellationHere() {
  if (const CancellationCheck* check = CancellationScope::current()) (*check)();
}

}  // namespace brintle::runtime
