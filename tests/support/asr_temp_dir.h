// Temporary directory for recognizer tests: created unique under the system's
// temporary folder, removed with everything in it on destruction.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brintle::testsupport {

class TempDir {
 public:
  TempDir() {
    // One counter serves all instances in the process and is atomic, so threads never draw the
    // same number; the process id keeps parallel test programs apart.
    static std::atomic<int> counter{0};
    auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 1000; ++attempt) {
      auto candidate = base / ("brintle-asr-" + std::to_string(::getpid()) + "-" +
                               std::to_string(counter.fetch_add(1)));
      // Returns false when the directory already exists, for instance left by an earlier process
      // with the same id; the next number is then tried. Other failures throw.
      if (std::filesystem::create_directory(candidate)) {
        path_ = candidate;
        return;
      }
    }
    throw std::runtime_error("cannot create a temporary directory");
  }
  ~TempDir() {
    std::error_code ec;
    // The error code overload drops removal errors, since throwing from a destructor would end the
    // program.
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the same directory a second time, while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Replaces any existing content. The parent directory must exist: a failed open leaves the stream
// in a failed state, so the check after the write reports that too.
inline void writeFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace brintle::testsupport
