// Fakes of the keyboard services: a keyboard whose Shift/Control state
// follows a clock, and a synthesiser that records what it was asked to type.
// Header-only; single-threaded.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/keyboard_services.h"
#include "runtime/unicode.h"

namespace brintle::testing {

class FakeKeyboardState : public platform::KeyboardState {
 public:
  // Shift or Control is held while clock() < heldUntil.
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::chrono::steady_clock::time_point heldUntil{};
  int checks = 0;
  bool shiftOrControlHeld() override {
    ++checks;
    return clock && clock() < heldUntil;
  }
};

// Records every call in order: "prepare:<text>", "type:<chars as UTF-8>" or
// "return", plus
// whatever the test's sleep function logs into the same list.
class FakeKeySynthesizer : public platform::KeySynthesizer {
 public:
  explicit FakeKeySynthesizer(std::vector<std::string>* log) : log_(log) {}
  void prepare(const std::u32string& allCharacters) override {
    std::string text;
    for (char32_t c : allCharacters) runtime::appendUtf8(text, c);
    log_->push_back("prepare:" + text);
  }
  bool typeCharacters(const std::u32string& characters) override {
    std::string text;
    for (char32_t c : characters) runtime::appendUtf8(text, c);
    ++typed_;
    cut_.reset();
    if (cutInPiece && typed_ == cutInPiece) {  // a wait in this piece is interrupted
      cut_ = cutAt;
      if (onCut) onCut();
      text.clear();
      for (size_t i = 0; i < cutAt && i < characters.size(); ++i) runtime::appendUtf8(text, characters[i]);
    }
    log_->push_back("type:" + text);
    if (lostAfterPieces && ++pieces_ >= lostAfterPieces) {
      lost_ = true;
      notTyped += characters.size();  // the piece the display did not confirm
      return false;
    }
    return true;
  }
  bool pressReturn() override {
    log_->push_back("return");
    return true;
  }
  size_t charactersNotTyped() const override { return notTyped; }
  std::string notTypedReason() const override { return lost_ ? "connection lost" : KeySynthesizer::notTypedReason(); }
  bool lost() const override { return lost_; }
  size_t notTyped = 0;
  size_t lostAfterPieces = 0;  // the display's connection ends while typing this piece (1-based; 0: never)
  std::optional<size_t> lastPieceCutAt() const override { return cut_; }
  size_t cutInPiece = 0;        // a wait in this piece is interrupted (1-based; 0: never) ...
  size_t cutAt = 0;             // ... after this many of its characters
  std::function<void()> onCut;  // called then (the signal that interrupts it)

 private:
  std::vector<std::string>* log_;
  size_t pieces_ = 0;
  size_t typed_ = 0;
  std::optional<size_t> cut_;
  bool lost_ = false;
};

}  // namespace brintle::testing
