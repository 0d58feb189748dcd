// Safetensors reading by mmap. The header is validated completely (length,
// JSON, dtype names, shape x dtype size = byte range, ranges inside the file,
// after the header and not overlapping); a malformed file is a
// SafetensorsError, never a crash or an out-of-bounds read. Tensors are views
// of the mapping (no copy); the mapping lives as long as any tensor of it.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include "compute/tensor.h"

namespace brintle::compute {

class SafetensorsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads every tensor of the file (keys in name order): aligned tensors are
// views of a read-only mapping of the file, placed and advised so that the
// page cache's 2 MiB folios map whole. Throws SafetensorsError
// on malformed content, std::system_error on I/O failures and for a path that
// is not a regular file.
std::map<std::string, Tensor> loadSafetensors(const std::string& path);
// Same over a memory block (fuzzing, tests); the block is copied.
std::map<std::string, Tensor> parseSafetensors(const void* data, size_t size);

// With this on, the pages of files loaded later are mapped in on two
// background threads at idle priority (in file order, a half each), so that
// a first pass over the weights does not take a page fault per 64 KiB
// (several microseconds each on a virtual machine; ~13k for the 0.6B model).
// They stop when the mapping is released; on a busy machine they hardly run,
// and the pass takes its own faults as without them. For programs that run a
// pass right after loading (file transcription): the whole checkpoint is
// then resident at once rather than as passes read it, which a long-lived
// process that may sit idle (serve) does not want. Off by default.
void setMapInAfterLoad(bool on);
// Bytes of loaded files whose pages the background threads have not mapped
// in yet (0 when they are done or their mappings were released).
uint64_t safetensorsBytesToMapIn();

// Writes tensors in safetensors layout (tests and tools).
void saveSafetensors(const std::string& path, const std::map<std::string, Tensor>& tensors);

}  // namespace brintle::compute
