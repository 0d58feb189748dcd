// `brintle-dictate --fetch-model OWNER/NAME` as a command: its arguments,
// the download (model_fetch.h) with the load check, progress on the terminal
// and the panel, and the exit status.
#pragma once

#include <string>
#include <vector>

#include "platform/http/http_client.h"

namespace brintle::dictate {

// Whether the arguments ask for a download (--fetch-model).
bool isFetchModelRequest(const std::vector<std::string>& args);

// The command: parses `--fetch-model ID [--hub-url URL] [--variant V]
// [--mlx-program PATH] [--speech-program PATH]`, downloads with `http`,
// checks the model with brintle-speech-mlx, shows progress as a bar on a
// terminal and on the dictation panel (brintle-speech overlay) when DISPLAY
// is set. Exit status: 0 installed, 1 failed, 2 usage.
// BRINTLE_FETCH_STALL_SECONDS sets the stall time (default 30).
int runFetchModelProgram(const std::vector<std::string>& args, platform::HttpClient& http);

}  // namespace brintle::dictate
