// The value is built by a SAX handler of our own: nlohmann's own builder with
// a parser callback rescans the enclosing container after every nested value
// it closes (to remove discarded members), which makes an object of n nested
// members cost n^2. Here every event does a constant or logarithmic amount of
// work, and the handler stops the parser as soon as a limit is broken.
#include "runtime/json_input.h"

#include <utility>
#include <vector>

namespace brintle::runtime {

namespace {

class BoundedBuilder final : public nlohmann::json_sax<Json> {
 public:
  explicit BoundedBuilder(const JsonReadLimits& limits) : limits_(limits) {}

  Json takeResult() { return std::move(root_); }
  const std::string& error() const { return error_; }

  bool null() override { return place(Json(nullptr)); }
  bool boolean(bool v) override { return place(Json(v)); }
  bool number_integer(number_integer_t v) override { return place(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return place(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return place(Json(v)); }
  bool string(string_t& v) override { return place(Json(std::move(v))); }
  bool binary(binary_t& v) override { return place(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& f = frames_.back();
    if (!f.slot) return true;
    if (frames_.size() == 1 && limits_.rejectDuplicateTopLevelKeys && f.slot->contains(k)) {
      error_ = "duplicate key '" + k + "'";
      return false;
    }
    // The later occurrence of a key wins, even when its value is left out.
    f.slot->erase(k);
    f.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

 private:
  struct Frame {
    Json* slot;  // the container being filled, or null when it is not kept
    std::string key;
  };

  // Where the next value goes: null when it is not kept.
  Json* target(Json&& value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& f = frames_.back();
    if (!f.slot) return nullptr;
    if (f.slot->is_object()) {
      Json& member = (*f.slot)[f.key];
      member = std::move(value);
      return &member;
    }
    f.slot->push_back(std::move(value));
    return &f.slot->back();
  }

  bool place(Json&& value) {
    (void)target(std::move(value));
    return true;
  }

  bool open(Json&& container) {
    const size_t depth = frames_.size() + 1;
    if (depth > limits_.maxDepth) {
      error_ = "nested deeper than " + std::to_string(limits_.maxDepth) + " levels";
      return false;
    }
    const bool parentKept = frames_.empty() || frames_.back().slot != nullptr;
    // A kept container's address stays valid while it is open: its parent
    // gets no other member or element until it closes.
    Json* slot = parentKept && depth <= limits_.keepDepth ? target(std::move(container)) : nullptr;
    frames_.push_back(Frame{slot, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  const JsonReadLimits& limits_;
  Json root_;
  std::vector<Frame> frames_;
  std::string error_;
};

}  // namespace

Json readJson(std::string_view text, const JsonReadLimits& limits) {
  BoundedBuilder builder(limits);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true);
  if (!ok) throw JsonReadError(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.takeResult();
}

std::optional<Json> tryReadJson(std::string_view text, const JsonReadLimits& limits) {
  try {
    return readJson(text, limits);
  } catch (const JsonReadError&) {
    return std::nullopt;
  }
}

}  // namespace brintle::runtime
