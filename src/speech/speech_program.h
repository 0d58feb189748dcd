// The brintle-speech program: command dispatch ("status", "request",
// "devices", "hotkey", "overlay", "paste", "listen"), the status object, the
// `listen` options and its termination handlers. Everything the program takes from the machine comes
// through SpeechEnvironment, so tests run whole commands in-process with fakes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "speech/speech_session.h"

namespace brintle::speech {

struct SpeechEnvironment {
  // Audio and speech services, standard input, clocks and time limits.
  SpeechSessionPlatform session;
  // Makes SIGTERM and SIGINT run the action instead of ending the process.
  std::function<void(std::function<void(int)> action)> installTerminationHandlers;
  // Writes raw text to standard output without the output lock (the
  // `devices` reply).
  std::function<void(const std::string& text)> writeRaw;
};

// PulseAudio, PocketSphinx (settings from the environment), standard input,
// the process signals.
SpeechEnvironment systemSpeechEnvironment();

struct ListenOptions {
  std::optional<std::string> localeTag;
  std::optional<std::string> deviceUID;
};

// "--locale" and "--device" from index 1 on: a later occurrence wins, other
// arguments are skipped, an option without a value after it is ignored.
ListenOptions parseListenOptions(const std::vector<std::string>& args);

// The process's first step for `listen` (no effect for other commands):
// SIGTERM and SIGINT are taken over before anything else is set up, so a
// signal during start-up never kills the process. One that arrives before
// the session exists ends the session as soon as it does.
void takeOverTerminationSignalsEarly(const std::vector<std::string>& args);

// Runs one command; `args` excludes the program path. Returns the exit status.
int runSpeechProgram(const std::vector<std::string>& args, const SpeechEnvironment& env);

}  // namespace brintle::speech
