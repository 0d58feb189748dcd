/*
 * Checks how a language tag is turned into a speech recognizer: resolveSupportedRecognizer works
 * from a list of supported identifiers, and resolveRecognizer adds a fallback to the current
 * locale. The first table passes in a factory that notes the identifiers it is asked for, so a
 * case can check the order of attempts as well as the result. The second uses a fake service whose
 * only supported and creatable locale is en-US. Both compare the identifier of the recognizer they
 * get back, with nullopt for none.
 */
#include "speech/locale_resolution.h"

#include <gtest/gtest.h>

#include <set>

#include "support/fake_speech_service.h"

namespace brintle::speech {
namespace {

// A recognizer that only knows its identifier.
class NamedRecognizer : public platform::SpeechRecognizer {
 public:
  explicit NamedRecognizer(std::string id) : id_(std::move(id)) {}
  bool isAvailable() override { return true; }
  std::string localeIdentifier() override { return id_; }
  void setCallbackQueue(std::shared_ptr<runtime::SerialQueue>) override {}
  std::shared_ptr<platform::SpeechRecognitionTask> startTask(std::shared_ptr<platform::SpeechRecognitionRequest>,
                                                             platform::SpeechResultHandler) override {
    return nullptr;
  }

 private:
  std::string id_;
};

TEST(LocaleResolution, ResolveSupportedRecognizerTable) {
  // The platform's order, not sorted.
  const std::vector<std::string> platformSet{"ja-JP", "en-US", "zh-TW", "en-GB", "zh-HK", "en-AU", "zh-CN"};
  // Holds "yue", which platformSet lacks, so that case passes only if an unmatched tag is finally
  // tried as given.
  const std::set<std::string> everything{"ja-JP", "en-US", "zh-TW", "en-GB", "zh-HK", "en-AU", "zh-CN", "yue"};
  struct Case {
    const char* tag;
    std::vector<std::string> supported;
    std::set<std::string> creatable;  // identifiers (exact text) a recognizer can be made for
    std::optional<std::string> expected;
    std::vector<std::string> calls;  // identifiers asked for, in order (checked when not empty)
  };
  // A language match takes the first identifier in sorted order, not the platform's: "en" gives
  // en-AU although en-US is listed earlier. With en-US and en-GB supported but neither creatable,
  // the exact match en-US is tried, then en-GB as first of its language, and the search stops
  // there.
  const std::vector<Case> cases{
      {"en_US", platformSet, everything, "en-US", {"en-US"}},
      {"EN-us", platformSet, everything, "en-US", {}},
      {"  en-US \n", platformSet, everything, "en-US", {}},
      {"en", platformSet, everything, "en-AU", {"en-AU"}},
      {"en-IN", platformSet, everything, "en-AU", {}},
      {"en-", platformSet, everything, "en-AU", {}},
      {"zh-Hans", platformSet, everything, "zh-CN", {}},
      {"zh-Hans-CN", platformSet, everything, "zh-CN", {}},
      {"zh-hans-", platformSet, everything, "zh-CN", {}},
      {"zh-Hant", platformSet, everything, "zh-TW", {}},
      {"zh-Hant-HK", platformSet, everything, "zh-TW", {}},
      {"zh", platformSet, everything, "zh-CN", {}},
      {"yue", platformSet, everything, "yue", {"yue"}},
      {"xx-YY", platformSet, everything, std::nullopt, {"xx-YY"}},
      {"", platformSet, everything, std::nullopt, {}},
      {" \t\n", platformSet, everything, std::nullopt, {}},
      // Supported identifiers with underscores: the supported one is used.
      {"en-US", {"en_US"}, {"en_US"}, "en_US", {"en_US"}},
      // A supported match whose recognizer cannot be made ends the language step.
      {"en-US", {"en-US", "en-GB"}, {}, std::nullopt, {"en-US", "en-GB"}},
      // Empty supported set: the tag as given, the script candidates, the tag again.
      {"en_US", {}, {"en-US"}, "en-US", {"en-US"}},
      {"en-IN", {}, {"en-US"}, std::nullopt, {"en-IN", "en-IN"}},
      {"zh-Hans", {}, {"zh-SG"}, "zh-SG", {"zh-Hans", "zh-CN", "zh-SG"}},
      {"zh", {}, {"zh-CN"}, std::nullopt, {"zh", "zh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("tag '") + c.tag + "'");
    std::vector<std::string> calls;
    MakeRecognizer make = [&](const std::string& id) -> std::shared_ptr<platform::SpeechRecognizer> {
      calls.push_back(id);
      // Compares exact text, so "en_US" and "en-US" are different identifiers here and a wrongly
      // normalised request yields no recognizer.
      return c.creatable.count(id) ? std::make_shared<NamedRecognizer>(id) : nullptr;
    };
    auto r = resolveSupportedRecognizer(c.tag, c.supported, make);
    EXPECT_EQ(r ? std::optional<std::string>(r->localeIdentifier()) : std::nullopt, c.expected);
    if (!c.calls.empty()) { EXPECT_EQ(calls, c.calls); }
  }
}

TEST(LocaleResolution, AbsentOrUnmatchedTagsFallBackToTheCurrentLocale) {
  struct Case {
    std::optional<std::string> tag;
    std::string current;
    std::optional<std::string> expected;
  };
  // With en-US alone supported, de-DE matches nothing and the current en_US decides. If the
  // current locale is de_DE, an absent tag has nowhere left to go and gives no recognizer.
  const std::vector<Case> cases{
      {std::nullopt, "en_US", "en-US"},
      {"  ", "en_US", "en-US"},
      {"de-DE", "en_US", "en-US"},
      {"en-GB", "de_DE", "en-US"},  // language match beats the current locale
      {std::nullopt, "de_DE", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag.value_or("(absent)") + " / " + c.current);
    auto service = testing::FakeSpeechService::create();
    service->setSupported({"en-US"});
    service->setCreatable({{"en-US", true}});
    service->setCurrentLocale(c.current);
    auto r = resolveRecognizer(c.tag, *service);
    EXPECT_EQ(r ? std::optional<std::string>(r->localeIdentifier()) : std::nullopt, c.expected);
  }
}

}  // namespace
}  // namespace brintle::speech
