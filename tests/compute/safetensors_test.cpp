#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>
#include <chrono>

#include "compute/buffer_cache.h"
#include "compute/safetensors.h"
#include "test_util.h"

namespace brintle::compute {
namespace {

std::string tempPath(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string("brintle_st_") + std::to_string(::getpid()) + "_" + name)).string();
}

// A file image: 8-byte length, header text, data bytes.
std::string image(const std::string& header, const std::string& data, int64_t lengthOverride = -1) {
  uint64_t n = lengthOverride >= 0 ? static_cast<uint64_t>(lengthOverride) : header.size();
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + header + data;
}

std::map<std::string, Tensor> parse(const std::string& img) { return parseSafetensors(img.data(), img.size()); }

TEST(Safetensors, RoundTripEveryDtypeWithoutCopying) {
  std::map<std::string, Tensor> in;
  in["a.f32"] = testing::randomTensor({3, 5}, 1);
  in["b.f16"] = testing::randomTensor({8}, 2).astype(DType::Float16);
  in["c.bf16"] = testing::randomTensor({2, 2, 3}, 3).astype(DType::BFloat16);
  in["d.i32"] = Tensor::fromInts({-1, 2, 3}, {3});
  in["e.u32"] = Tensor::fromInts({0x7fffffff, 5}, {2}).astype(DType::UInt32);
  in["f.empty"] = Tensor::zeros(DType::Float32, {0, 4});
  in["g.scalar"] = Tensor::fromFloats({42.f}, {});
  in["h.view"] = testing::randomTensor({4, 6}, 4).transpose({1, 0});  // saved contiguous
  std::string path = tempPath("roundtrip.safetensors");
  saveSafetensors(path, in);
  MemorySnapshot before = memorySnapshot();
  auto out = loadSafetensors(path);
  // every offset here is aligned, so every tensor is a view of the mapping:
  // nothing came from the buffer cache
  EXPECT_EQ(memorySnapshot().activeBytes, before.activeBytes);
  ASSERT_EQ(out.size(), in.size());
  for (const auto& [name, t] : in) {
    ASSERT_TRUE(out.count(name)) << name;
    const Tensor& u = out.at(name);
    EXPECT_EQ(u.dtype(), t.dtype()) << name;
    EXPECT_EQ(u.shape(), t.shape()) << name;
    Tensor tc = t.contiguous();
    ASSERT_EQ(u.nbytes(), tc.nbytes());
    if (u.nbytes()) {
      EXPECT_EQ(std::memcmp(u.raw(), tc.raw(), u.nbytes()), 0) << name;
    }
  }
  std::remove(path.c_str());
  // the mapping outlives the map it came from
  Tensor keep = out.at("a.f32");
  out.clear();
  EXPECT_EQ(keep.toFloats(), in["a.f32"].toFloats());
}

// Waits (generously: the threads run at the lowest priority, and a busy
// machine gives them little) until no loaded file has pages left to map in.
bool mappedIn() {
  for (int i = 0; i < 12000 && safetensorsBytesToMapIn() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return safetensorsBytesToMapIn() == 0;
}

// Whether every 4 KiB page of [p, p + n) is mapped in this process
// (/proc/self/pagemap: bit 63 of a page's entry).
bool allPagesPresent(const void* p, size_t n) {
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const uintptr_t first = reinterpret_cast<uintptr_t>(p) / 4096, last = (reinterpret_cast<uintptr_t>(p) + n - 1) / 4096;
  bool all = true;
  for (uintptr_t page = first; page <= last && all; ++page) {
    uint64_t entry = 0;
    all = ::pread(fd, &entry, 8, static_cast<off_t>(page * 8)) == 8 && (entry >> 63 & 1);
  }
  ::close(fd);
  return all;
}

// After a load the file's pages are mapped in by background threads, so a
// first pass over the weights takes no page faults for them; a file
// released while that runs is left alone (no read of an unmapped page).
TEST(Safetensors, PagesAreMappedInAfterALoadAndReleasedFilesAreLeftAlone) {
  setMapInAfterLoad(true);
  struct Off {
    ~Off() { setMapInAfterLoad(false); }
  } off;
  const std::string path = tempPath("mapin.safetensors");
  saveSafetensors(path, {{"w", Tensor::zeros(DType::Float32, {1 << 20})}, {"x", testing::randomTensor({7}, 1)}});
  {
    auto t = loadSafetensors(path);
    ASSERT_TRUE(mappedIn());
    EXPECT_TRUE(allPagesPresent(t.at("w").raw(), t.at("w").nbytes()));
  }
  // Released at once, again and again, while the threads still run.
  for (int i = 0; i < 20; ++i) (void)loadSafetensors(path);
  EXPECT_TRUE(mappedIn());
  auto again = loadSafetensors(path);
  EXPECT_EQ(again.at("x").toFloats(), testing::randomTensor({7}, 1).toFloats());
  std::remove(path.c_str());
}

// The mapping of a file that holds `p`, from /proc/self/smaps: its first
// address, its file offset and its VmFlags line ("" when none holds p).
struct MappingInfo {
  uintptr_t start = 0;
  unsigned long long offset = 0;
  std::string flags;
};
MappingInfo mappingOf(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  MappingInfo found;
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long long from = 0, to = 0, offset = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx", &from, &to, perms, &offset) == 4) {
      inside = at >= from && at < to;
      if (inside) found = {static_cast<uintptr_t>(from), offset, ""};
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      found.flags = line;
      return found;
    }
  }
  return found;
}

// A checkpoint larger than 2 MiB is mapped from an address aligned to 2 MiB
// (its file offset 0 aligned with it) and advised for huge pages, so that
// the page cache's 2 MiB folios can be mapped whole.
TEST(Safetensors, LargeFilesAreMappedForHugePages) {
  const std::string path = tempPath("huge.safetensors");
  saveSafetensors(path, {{"w", Tensor::zeros(DType::Float32, {5 << 18})}});
  auto t = loadSafetensors(path);
  const MappingInfo m = mappingOf(t.at("w").raw());
  ASSERT_NE(m.start, 0u);
  EXPECT_EQ(m.offset, 0u);
  EXPECT_EQ(m.start % (size_t{2} << 20), 0u);
  // The advice exists only in kernels built with transparent huge pages.
  if (std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
    EXPECT_NE(m.flags.find(" hg"), std::string::npos) << m.flags;
  }
  EXPECT_EQ(t.at("w").toFloats(), std::vector<float>(5 << 18, 0.f));
  std::remove(path.c_str());
}

TEST(Safetensors, MetadataAndMisalignedDataAreAccepted) {
  // header length 61 puts the data at an odd offset: the tensor is copied
  std::string h = R"({"__metadata__":{"format":"pt"},"x":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  float vals[2] = {1.5f, -2.f};
  std::string data(reinterpret_cast<const char*>(vals), 8);
  for (std::string header : {h, h + " ", h + "  "}) {
    auto m = parse(image(header, data));
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.at("x").toFloats(), (std::vector<float>{1.5f, -2.f}));
  }
  // unused bytes at the end of the data section are tolerated
  EXPECT_EQ(parse(image(h, data + "pad")).size(), 1u);
}

TEST(Safetensors, MalformedFilesAreRejectedWithAClearMessage) {
  const std::string d16(16, '\0');
  struct Case {
    const char* what;
    std::string img;
    const char* expect;  // part of the message
  };
  auto hdr = [](const std::string& entries) { return "{" + entries + "}"; };
  const Case cases[] = {
      {"too short", std::string("\x02\0\0", 3), "too small"},
      {"length past the end", image("{}", "", 100), "exceeds the file"},
      {"length near 2^64", image("{}", "", -1).replace(0, 8, std::string(8, '\xff')), "exceeds the file"},
      {"not JSON", image("{\"a\":", d16), "not valid JSON"},
      {"trailing garbage", image("{} x", d16), "not valid JSON"},
      {"not an object", image("[1,2]", d16), "not a JSON object"},
      {"metadata not object", image(hdr(R"("__metadata__":3)"), d16), "__metadata__"},
      {"metadata value not string", image(hdr(R"("__metadata__":{"a":1})"), d16), "__metadata__"},
      {"entry not object", image(hdr(R"("x":5)"), d16), "not an object"},
      {"missing dtype", image(hdr(R"("x":{"shape":[1],"data_offsets":[0,4]})"), d16), "no dtype"},
      {"missing shape", image(hdr(R"("x":{"dtype":"F32","data_offsets":[0,4]})"), d16), "no shape"},
      {"missing offsets", image(hdr(R"("x":{"dtype":"F32","shape":[1]})"), d16), "no data_offsets"},
      {"unsupported dtype", image(hdr(R"("x":{"dtype":"F64","shape":[1],"data_offsets":[0,8]})"), d16), "unsupported dtype 'F64'"},
      {"dtype not string", image(hdr(R"("x":{"dtype":7,"shape":[1],"data_offsets":[0,4]})"), d16), "dtype is not a string"},
      {"negative dim", image(hdr(R"("x":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]})"), d16), "negative"},
      {"fractional dim", image(hdr(R"("x":{"dtype":"F32","shape":[1.5],"data_offsets":[0,4]})"), d16), "non-negative integers"},
      {"shape not array", image(hdr(R"("x":{"dtype":"F32","shape":4,"data_offsets":[0,4]})"), d16), "shape is not an array"},
      {"shape overflow", image(hdr(R"("x":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,4]})"), d16), "overflows"},
      {"byte size overflow", image(hdr(R"("x":{"dtype":"F32","shape":[4611686018427387904,2],"data_offsets":[0,4]})"), d16), "overflows"},
      {"size mismatch", image(hdr(R"("x":{"dtype":"F32","shape":[3],"data_offsets":[0,8]})"), d16), "needs 12 bytes"},
      {"end before begin", image(hdr(R"("x":{"dtype":"F32","shape":[0],"data_offsets":[8,4]})"), d16), "end before begin"},
      {"past the data", image(hdr(R"("x":{"dtype":"F32","shape":[4],"data_offsets":[4,20]})"), d16), "past the data section"},
      {"offsets malformed", image(hdr(R"("x":{"dtype":"F32","shape":[1],"data_offsets":[0]})"), d16), "[begin, end]"},
      {"negative offset", image(hdr(R"("x":{"dtype":"F32","shape":[1],"data_offsets":[-4,0]})"), d16), "negative"},
      {"overlap", image(hdr(R"("x":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"y":{"dtype":"F32","shape":[2],"data_offsets":[4,12]})"), d16), "overlap"},
      {"duplicate name", image(hdr(R"("x":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"x":{"dtype":"F32","shape":[1],"data_offsets":[4,8]})"), d16), "duplicate"},
  };
  for (const Case& c : cases) {
    try {
      parse(c.img);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const SafetensorsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST(Safetensors, FileErrors) {
  EXPECT_THROW(loadSafetensors(tempPath("does_not_exist")), std::system_error);
  std::string path = tempPath("short.safetensors");
  { std::ofstream(path) << "abc"; }
  try {
    loadSafetensors(path);
    ADD_FAILURE() << "accepted";
  } catch (const SafetensorsError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos);  // names the file
  }
  std::remove(path.c_str());
}

// Every byte of a valid file replaced by several values: each result is a
// parsed map or a SafetensorsError, nothing else (run under ASan as well).
TEST(Safetensors, MutatedFilesNeverCrash) {
  std::map<std::string, Tensor> in;
  in["w"] = testing::randomTensor({2, 3}, 1);
  in["q"] = Tensor::fromInts({1, 2, 3, 4}, {4}).astype(DType::UInt32);
  std::string path = tempPath("mutate.safetensors");
  saveSafetensors(path, in);
  std::string img;
  {
    std::ifstream f(path, std::ios::binary);
    img.assign(std::istreambuf_iterator<char>(f), {});
  }
  std::remove(path.c_str());
  const unsigned char values[] = {0x00, 0xff, '"', '{', '}', '[', ']', ',', ':', '-', '9', '0', 'e', 0x80};
  int accepted = 0, rejected = 0;
  for (size_t i = 0; i < img.size(); ++i) {
    for (unsigned char v : values) {
      std::string m = img;
      m[i] = static_cast<char>(v);
      try {
        auto r = parse(m);
        for (auto& [name, t] : r) (void)t.toFloats();  // touch every byte
        ++accepted;
      } catch (const SafetensorsError&) {
        ++rejected;
      }
    }
    // truncation at every length
    try {
      parse(img.substr(0, i));
      ++accepted;
    } catch (const SafetensorsError&) {
      ++rejected;
    }
  }
  EXPECT_GT(rejected, 0);
  EXPECT_GT(accepted, 0);  // data-section mutations stay valid
}

}  // namespace
}  // namespace brintle::compute
