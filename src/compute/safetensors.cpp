// Safetensors layout: an 8-byte little-endian header length, a JSON header
// mapping tensor names to {"dtype", "shape", "data_offsets": [begin, end]}
// (offsets relative to the data section that follows the header), and the
// data section. Everything read from the file is checked before it is used.
#include "compute/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "compute/internal.h"
#include "runtime/json_input.h"
#include "runtime/regular_file.h"

namespace brintle::compute {
namespace {

using nlohmann::json;

// Largest header accepted: real headers are a few hundred KiB at most.
constexpr uint64_t kMaxHeaderBytes = uint64_t{100} << 20;

[[noreturn]] void bad(const std::string& what) { throw SafetensorsError("safetensors: " + what); }

bool dtypeFromName(const std::string& s, DType& t) {
  if (s == "F32") t = DType::Float32;
  else if (s == "F16") t = DType::Float16;
  else if (s == "BF16") t = DType::BFloat16;
  else if (s == "I32") t = DType::Int32;
  else if (s == "U32") t = DType::UInt32;
  else return false;
  return true;
}

const char* nameOfDtype(DType t) {
  switch (t) {
    case DType::Float32: return "F32";
    case DType::Float16: return "F16";
    case DType::BFloat16: return "BF16";
    case DType::Int32: return "I32";
    case DType::UInt32: return "U32";
  }
  return "?";
}

uint64_t readU64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint64_t asOffset(const json& j, const std::string& name, const char* field) {
  if (!j.is_number_unsigned()) {
    if (j.is_number_integer() && j.get<int64_t>() < 0) bad("tensor '" + name + "': negative " + field);
    bad("tensor '" + name + "': " + field + " must be non-negative integers");
  }
  return j.get<uint64_t>();
}

struct Entry {
  std::string name;
  DType dtype;
  Shape shape;
  uint64_t begin, end;
};

// Parses and validates the header; offsets are checked against dataSize.
std::vector<Entry> parseHeader(const char* header, size_t headerLen, uint64_t dataSize) {
  // One linear pass; nothing in a valid header nests deeper than the arrays
  // of a tensor entry.
  runtime::JsonReadLimits limits;
  limits.maxDepth = 3;
  limits.rejectDuplicateTopLevelKeys = true;
  json doc;
  try {
    doc = runtime::readJson(std::string_view(header, headerLen), limits);
  } catch (const runtime::JsonReadError& e) {
    bad(std::string("header is not valid JSON (") + e.what() + ")");
  }
  if (!doc.is_object()) bad("header is not a JSON object");
  std::vector<Entry> entries;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& name = it.key();
    const json& v = it.value();
    if (name == "__metadata__") {
      if (!v.is_object()) bad("__metadata__ is not an object");
      for (auto m = v.begin(); m != v.end(); ++m)
        if (!m.value().is_string()) bad("__metadata__ value '" + m.key() + "' is not a string");
      continue;
    }
    if (!v.is_object()) bad("entry '" + name + "' is not an object");
    auto fd = v.find("dtype"), fs = v.find("shape"), fo = v.find("data_offsets");
    if (fd == v.end()) bad("tensor '" + name + "' has no dtype");
    if (fs == v.end()) bad("tensor '" + name + "' has no shape");
    if (fo == v.end()) bad("tensor '" + name + "' has no data_offsets");
    if (!fd->is_string()) bad("tensor '" + name + "': dtype is not a string");
    Entry e;
    e.name = name;
    const std::string& dn = fd->get_ref<const std::string&>();
    if (!dtypeFromName(dn, e.dtype)) bad("tensor '" + name + "' has unsupported dtype '" + dn + "' (supported: F32, F16, BF16, I32, U32)");
    if (!fs->is_array()) bad("tensor '" + name + "': shape is not an array");
    if (fs->size() > 16) bad("tensor '" + name + "': too many dimensions (" + std::to_string(fs->size()) + ")");
    uint64_t count = 1;
    for (const json& d : *fs) {
      uint64_t n = asOffset(d, name, "shape dimension");
      if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) bad("tensor '" + name + "': dimension too large");
      if (n != 0 && count > std::numeric_limits<uint64_t>::max() / n) bad("tensor '" + name + "': shape size overflows");
      count *= n;
      e.shape.push_back(static_cast<int64_t>(n));
    }
    uint64_t es = dtypeSize(e.dtype);
    if (count > std::numeric_limits<uint64_t>::max() / es) bad("tensor '" + name + "': byte size overflows");
    uint64_t bytes = count * es;
    if (!fo->is_array() || fo->size() != 2) bad("tensor '" + name + "': data_offsets must be [begin, end]");
    e.begin = asOffset((*fo)[0], name, "data_offsets");
    e.end = asOffset((*fo)[1], name, "data_offsets");
    if (e.end < e.begin) bad("tensor '" + name + "': data_offsets end before begin");
    if (e.end > dataSize)
      bad("tensor '" + name + "': data_offsets [" + std::to_string(e.begin) + ", " + std::to_string(e.end) +
          "] run past the data section (" + std::to_string(dataSize) + " bytes)");
    if (e.end - e.begin != bytes)
      bad("tensor '" + name + "': shape " + shapeString(e.shape) + " x " + dn + " needs " + std::to_string(bytes) +
          " bytes but data_offsets cover " + std::to_string(e.end - e.begin));
    entries.push_back(std::move(e));
  }
  // No two tensors may share bytes.
  std::vector<const Entry*> order;
  for (const Entry& e : entries)
    if (e.end > e.begin) order.push_back(&e);
  std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->begin < b->begin; });
  for (size_t i = 1; i < order.size(); ++i)
    if (order[i]->begin < order[i - 1]->end)
      bad("tensors '" + order[i - 1]->name + "' and '" + order[i]->name + "' overlap");
  return entries;
}

std::map<std::string, Tensor> install(std::shared_ptr<void> owner, const unsigned char* base, uint64_t size) {
  if (size < 8) bad("file too small for a header (" + std::to_string(size) + " bytes)");
  uint64_t headerLen = readU64(base);
  if (headerLen > size - 8) bad("header length " + std::to_string(headerLen) + " exceeds the file (" + std::to_string(size) + " bytes)");
  if (headerLen > kMaxHeaderBytes) bad("header length " + std::to_string(headerLen) + " is unreasonably large");
  if (headerLen < 2) bad("header too short");
  const char* header = reinterpret_cast<const char*>(base + 8);
  const unsigned char* data = base + 8 + headerLen;
  uint64_t dataSize = size - 8 - headerLen;
  std::vector<Entry> entries = parseHeader(header, static_cast<size_t>(headerLen), dataSize);
  std::map<std::string, Tensor> out;
  for (Entry& e : entries) {
    const unsigned char* p = data + e.begin;
    size_t es = dtypeSize(e.dtype);
    if (reinterpret_cast<uintptr_t>(p) % es == 0) {
      out.emplace(e.name, Tensor::wrap(owner, const_cast<unsigned char*>(p), e.dtype, e.shape));
    } else {
      // Misaligned in the file: elements cannot be addressed in place.
      Tensor t = Tensor::empty(e.dtype, e.shape);
      if (e.end > e.begin) std::memcpy(t.raw(), p, static_cast<size_t>(e.end - e.begin));
      out.emplace(e.name, std::move(t));
    }
  }
  return out;
}

std::atomic<uint64_t> bytesToMapIn{0};
std::atomic<bool> mapInAfterLoad{false};

// A file's mapping as seen by the threads that map its pages in: they read
// a block only while holding `lock` and while `closing` is false; the
// mapping's release sets `closing` under the same lock before it unmaps, so
// it never unmaps under a read, and never on one of those threads.
struct MapInGate {
  std::mutex lock;
  bool closing = false;
};

// Maps in the pages of [begin, end) by reading one byte of each 4 KiB page,
// 256 KiB at a time, until done or the mapping is released. Plain reads:
// each fault holds the address-space lock for the few pages mapped around
// it (MADV_POPULATE_READ calls, tried, made every mmap of the loading thread
// wait: the load took 3-8x as long). At idle priority, as at nice 19 they
// slowed the decode steps (14.3 against 11.3 ms). A release waits for the
// block such a thread is reading: on a machine whose every core is busy it
// may wait a while for a CPU to finish it (releases come at the end of a
// process or a model's use).
void mapInPages(const std::shared_ptr<MapInGate>& gate, const unsigned char* begin, const unsigned char* end) {
  sched_param param{};
  ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param);
  constexpr size_t kBlock = size_t{256} << 10, kPage = 4096;
  const unsigned char* at = begin;
  while (at < end) {
    const size_t n = std::min<size_t>(kBlock, static_cast<size_t>(end - at));
    {
      std::lock_guard<std::mutex> g(gate->lock);
      if (gate->closing) break;
      unsigned sink = 0;
      for (size_t off = 0; off < n; off += kPage) sink += *static_cast<const volatile unsigned char*>(at + off);
      (void)sink;
    }
    bytesToMapIn.fetch_sub(n, std::memory_order_relaxed);
    at += n;
  }
  // What was left when the mapping went away counts as done.
  if (at < end) bytesToMapIn.fetch_sub(static_cast<uint64_t>(end - at), std::memory_order_relaxed);
}

// Two threads, a half of the file each.
void mapInBackground(const std::shared_ptr<MapInGate>& gate, const unsigned char* base, size_t size) {
  const size_t half = size / 2 / 4096 * 4096;
  const std::pair<const unsigned char*, const unsigned char*> parts[] = {{base, base + half}, {base + half, base + size}};
  for (const auto& [b, e] : parts) {
    if (b >= e) continue;
    bytesToMapIn.fetch_add(static_cast<uint64_t>(e - b), std::memory_order_relaxed);
    try {
      std::thread([gate, b = b, e = e] { mapInPages(gate, b, e); }).detach();
    } catch (const std::system_error&) {
      bytesToMapIn.fetch_sub(static_cast<uint64_t>(e - b), std::memory_order_relaxed);  // no thread: the pass maps them
    }
  }
}

// Maps the file read-only at an address aligned to 2 MiB and asks for 2 MiB
// pages. Where the page cache holds the file in 2 MiB folios (a file read from
// disk on a kernel whose file system has large folios; with the advice,
// readahead reads it that way), each folio is then mapped by one page-table
// entry instead of 512: the weights map in with a few hundred faults instead
// of thousands, a pass walks far fewer TLB entries, and the release at the end
// of a process unmaps in well under a millisecond instead of ~45 ms for the
// 0.6B checkpoint held in 4 KiB pages. The address must be aligned for that,
// the file's offset 0 being aligned; some kernels align large file mappings by
// themselves, others do not. Elsewhere this is a plain mapping. Returns
// MAP_FAILED with errno set as mmap does.
void* mapCheckpoint(int fd, size_t size) {
  if (size < kHugePage) return ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // An inaccessible reservation with room to align, the file mapped over its
  // aligned part, the rest given back.
  void* reserved = ::mmap(nullptr, size + kHugePage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED) return ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const uintptr_t start = reinterpret_cast<uintptr_t>(reserved);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  void* m = ::mmap(reinterpret_cast<void*>(aligned), size, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0);
  if (m == MAP_FAILED) {
    const int err = errno;
    ::munmap(reserved, size + kHugePage);
    errno = err;
    return MAP_FAILED;
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  const uintptr_t mappedEnd = aligned + (size + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) * static_cast<size_t>(page);
  const uintptr_t reservedEnd = start + size + kHugePage;
  if (aligned > start) ::munmap(reserved, aligned - start);
  if (reservedEnd > mappedEnd) ::munmap(reinterpret_cast<void*>(mappedEnd), reservedEnd - mappedEnd);
  ::madvise(m, size, MADV_HUGEPAGE);  // advice only: without transparent huge pages it fails and changes nothing
  return m;
}

}  // namespace

uint64_t safetensorsBytesToMapIn() { return bytesToMapIn.load(std::memory_order_relaxed); }
void setMapInAfterLoad(bool on) { mapInAfterLoad.store(on, std::memory_order_relaxed); }

std::map<std::string, Tensor> loadSafetensors(const std::string& path) {
  // Only a regular file: a FIFO or a device under this name would block the
  // open or the mapping, or never end.
  int fd = runtime::openRegularFile(path);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "stat " + path);
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < 8) {
    ::close(fd);
    bad(path + ": file too small for a header (" + std::to_string(size) + " bytes)");
  }
  void* m = mapCheckpoint(fd, size);
  int err = errno;
  ::close(fd);
  if (m == MAP_FAILED) throw std::system_error(err, std::generic_category(), "mmap " + path);
  auto gate = std::make_shared<MapInGate>();
  std::shared_ptr<void> owner(m, [size, gate](void* p) {
    {
      std::lock_guard<std::mutex> g(gate->lock);
      gate->closing = true;
    }
    ::munmap(p, size);
  });
  try {
    std::map<std::string, Tensor> tensors = install(owner, static_cast<const unsigned char*>(m), size);
    if (mapInAfterLoad.load(std::memory_order_relaxed)) mapInBackground(gate, static_cast<const unsigned char*>(m), size);
    return tensors;
  } catch (const SafetensorsError& e) {
    throw SafetensorsError(path + ": " + e.what());
  }
}

std::map<std::string, Tensor> parseSafetensors(const void* data, size_t size) {
  void* copy = std::aligned_alloc(64, (std::max<size_t>(size, 1) + 63) / 64 * 64);
  if (!copy) throw std::bad_alloc();
  std::shared_ptr<void> owner(copy, [](void* p) { std::free(p); });
  if (size) std::memcpy(copy, data, size);
  return install(owner, static_cast<const unsigned char*>(copy), size);
}

void saveSafetensors(const std::string& path, const std::map<std::string, Tensor>& tensors) {
  json header = json::object();
  uint64_t offset = 0;
  std::vector<Tensor> bodies;
  for (const auto& [name, t] : tensors) {
    Tensor c = t.contiguous();
    json shape = json::array();
    for (int64_t d : c.shape()) shape.push_back(d);
    header[name] = {{"dtype", nameOfDtype(c.dtype())}, {"shape", shape}, {"data_offsets", {offset, offset + c.nbytes()}}};
    offset += c.nbytes();
    bodies.push_back(std::move(c));
  }
  std::string text = header.dump();
  while (text.size() % 8) text.push_back(' ');
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::system_error(errno, std::generic_category(), "create " + path);
  unsigned char len[8];
  uint64_t n = text.size();
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(n >> (8 * i));
  f.write(reinterpret_cast<const char*>(len), 8);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  for (const Tensor& t : bodies)
    if (t.nbytes()) f.write(static_cast<const char*>(t.raw()), static_cast<std::streamsize>(t.nbytes()));
  f.flush();
  if (!f) throw std::system_error(errno ? errno : EIO, std::generic_category(), "write " + path);
}

}  // namespace brintle::compute
