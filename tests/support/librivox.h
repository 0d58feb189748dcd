// The LibriVox recordings of Debian's pocketsphinx-testdata (16 kHz mono WAV)
// with their reference transcripts, and the word overlap used to judge a
// recognizer's text against a transcript. Header-only.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace brintle::testing {

inline const std::filesystem::path kLibrivoxDir = "/usr/share/pocketsphinx/test/data/librivox";

inline std::filesystem::path librivoxWav(const std::string& id) { return kLibrivoxDir / (id + ".wav"); }

// The reference words of one recording (lower case), or none when the
// package is missing.
inline std::optional<std::vector<std::string>> librivoxTranscript(const std::string& id) {
  std::ifstream in(kLibrivoxDir / "transcription");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("(" + id + ")") == std::string::npos) continue;
    std::istringstream words(line);
    std::vector<std::string> out;
    for (std::string w; words >> w;) {
      if (w == "<s>" || w == "</s>" || w.front() == '(') continue;
      out.push_back(w);
    }
    return out;
  }
  return std::nullopt;
}

// Lower-cased words of a text, punctuation removed.
inline std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> out;
  std::string w;
  for (char c : text + " ") {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '\'') {
      w.push_back(static_cast<char>(std::tolower(u)));
    } else if (!w.empty()) {
      out.push_back(w);
      w.clear();
    }
  }
  return out;
}

// Share of the reference words found in the hypothesis (each word counted as
// often as it occurs in both), 0..1.
inline double wordOverlap(const std::string& hypothesis, const std::vector<std::string>& reference) {
  if (reference.empty()) return 0.0;
  std::map<std::string, int> available;
  for (const auto& w : wordsOf(hypothesis)) ++available[w];
  int shared = 0;
  for (const auto& w : reference) {
    auto it = available.find(w);
    if (it != available.end() && it->second > 0) {
      --it->second;
      ++shared;
    }
  }
  return static_cast<double>(shared) / static_cast<double>(reference.size());
}

}  // namespace brintle::testing
