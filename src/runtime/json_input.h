// Reading JSON text that comes from outside the process (command lines,
// file headers): one pass over the text, time and memory linear in its
// length, nesting bounded. Values nested deeper than `keepDepth` are checked
// for syntax but not kept, so a caller that needs only the top level pays
// nothing for a huge nested value. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "runtime/json_output.h"

namespace brintle::runtime {

struct JsonReadLimits {
  // Containers nested deeper than this make the text invalid (the outermost
  // array or object is depth 1).
  size_t maxDepth = 64;
  // Members and elements whose value is a container nested deeper than this
  // are left out of the result (a member is left out entirely).
  size_t keepDepth = std::numeric_limits<size_t>::max();
  // A key that occurs twice in the outermost object makes the text invalid;
  // otherwise the later occurrence wins.
  bool rejectDuplicateTopLevelKeys = false;
};

class JsonReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value of `text` (exactly one JSON value, blanks around it allowed).
// Throws JsonReadError with a readable reason when the text is not valid
// JSON or breaks a limit.
Json readJson(std::string_view text, const JsonReadLimits& limits = {});

// The same, with nothing instead of an error.
std::optional<Json> tryReadJson(std::string_view text, const JsonReadLimits& limits = {});

}  // namespace brintle::runtime
