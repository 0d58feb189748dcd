// What the parts of the model fetch share: the error that ends a download
// (its message is the one line the user sees), quoting and byte counts
// for messages, and a descriptor closed on scope exit. Internal to the fetch.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "dictate/dictate_config.h"

namespace brintle::dictate {

struct FetchError {
  std::string message;
};

// `s` in double quotes with what a terminal would act on escaped (printable()).
inline std::string jsonText(const std::string& s) { return "\"" + printable(s) + "\""; }

inline std::string byteText(uint64_t n) {
  char buf[32];
  if (n >= (1ull << 30)) std::snprintf(buf, sizeof buf, "%.2f GiB", double(n) / double(1ull << 30));
  else if (n >= (1ull << 20)) std::snprintf(buf, sizeof buf, "%.1f MiB", double(n) / double(1ull << 20));
  else if (n >= 1024) std::snprintf(buf, sizeof buf, "%.1f KiB", double(n) / 1024.0);
  else std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(n));
  return buf;
}

// Two sizes compared in one message: the exact byte counts when the rounded
// figures would read the same ("6.0 MiB, more than the 6.0 MiB").
inline std::pair<std::string, std::string> byteTexts(uint64_t a, uint64_t b) {
  std::string ta = byteText(a), tb = byteText(b);
  if (ta == tb && a != b) {
    ta = std::to_string(a) + " bytes";
    tb = std::to_string(b) + " bytes";
  }
  return {ta, tb};
}

// An open file descriptor closed on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace brintle::dictate
