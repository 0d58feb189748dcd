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

}  // namespace brintle::runtime
