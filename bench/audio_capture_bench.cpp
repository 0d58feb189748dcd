// Capture figures against a private PulseAudio server (started here, stopped
// at exit): the latency from a sample entering a pipe source to its arrival
// in the capture callback, and the CPU time an idle capture costs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "../tests/pulse/pulse_server.h"
#include "process_stats.h"
#include "platform/pulse/pulse_capture_session.h"
#include "runtime/serial_queue.h"

namespace {

using namespace brintle;

// Streams 10 ms blocks of silence into the FIFO at real-time pace; a
// requested click replaces one block, and its write time is kept.
class LiveWriter {
 public:
  explicit LiveWriter(const std::string& fifo) {
    // Non-blocking: a suspended pipe source stops reading its FIFO, and a
    // full FIFO must not stall the writer.
    fd_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~LiveWriter() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  void requestClick() { click_ = true; }
  std::chrono::steady_clock::time_point clickTime() {
    std::lock_guard g(m_);
    return clickTime_;
  }

 private:
  void run() {
    std::vector<int16_t> silence(160, 0), click(160, 30000);
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
      const bool c = click_.exchange(false);
      if (c) {
        std::lock_guard g(m_);
        clickTime_ = std::chrono::steady_clock::now();
      }
      if (write(fd_, (c ? click : silence).data(), 320) < 0 && errno != EAGAIN) return;
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false}, click_{false};
  std::mutex m_;
  std::chrono::steady_clock::time_point clickTime_;
  std::thread thread_;
};

struct Rig {
  testing::PulseServer server{[](const std::string& dir) {
    return std::vector<std::string>{"load-module module-pipe-source source_name=mic file=" + dir +
                                    "/mic.fifo format=s16le rate=16000 channels=1"};
  }};
  std::shared_ptr<runtime::SerialQueue> queue =
      std::make_shared<runtime::SerialQueue>("com.brintle.bench.capture", runtime::QueuePriority::UserInteractive);
  platform::pulse::PulseCaptureSession session;
  std::mutex m;
  std::condition_variable cv;
  bool seen = false;
  std::chrono::steady_clock::time_point seenAt;

  Rig() {
    session.openInput({"mic", "mic"});
    session.attachOutput(platform::requestedCaptureFormat(), queue, [this](const platform::SampleBuffer& b) {
      const float* p = reinterpret_cast<const float*>(b.buffers[0].data());
      for (int64_t i = 0; i < b.frameCount; ++i) {
        if (std::abs(p[i]) > 0.5f) {
          std::lock_guard g(m);
          if (!seen) {
            seen = true;
            seenAt = std::chrono::steady_clock::now();
          }
          cv.notify_all();
          return;
        }
      }
    });
    session.startRunning();
  }
};

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_CaptureLatency(benchmark::State& state) {
  Rig rig;
  LiveWriter writer(rig.server.path("mic.fifo"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the stream settle
  for (auto _ : state) {
    {
      std::lock_guard g(rig.m);
      rig.seen = false;
    }
    writer.requestClick();
    std::unique_lock g(rig.m);
    if (!rig.cv.wait_for(g, std::chrono::seconds(2), [&] { return rig.seen; })) {
      state.SkipWithError("click never arrived");
      break;
    }
    const double s = std::chrono::duration<double>(rig.seenAt - writer.clickTime()).count();
    state.SetIterationTime(s);
    g.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the click has passed
  }
  rig.session.teardown();
}
BENCHMARK(BM_CaptureLatency)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

using brintle::bench::processCpuSeconds;

// CPU of a capture receiving silence for two seconds, minus the writer alone
// (this process), and the audio server's CPU with and without the stream.
void BM_IdleCaptureCpu(benchmark::State& state) {
  for (auto _ : state) {
    double writerOnly = 0, serverIdle = 0;
    {
      testing::PulseServer server{[](const std::string& dir) {
        return std::vector<std::string>{"load-module module-pipe-source source_name=mic file=" + dir +
                                        "/mic.fifo format=s16le rate=16000 channels=1"};
      }};
      LiveWriter writer(server.path("mic.fifo"));
      const double c0 = cpuSeconds(), s0 = processCpuSeconds(server.pid());
      std::this_thread::sleep_for(std::chrono::seconds(2));
      writerOnly = cpuSeconds() - c0;
      serverIdle = processCpuSeconds(server.pid()) - s0;
    }
    Rig rig;
    LiveWriter writer(rig.server.path("mic.fifo"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double c0 = cpuSeconds(), s0 = processCpuSeconds(rig.server.pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double withCapture = cpuSeconds() - c0;
    const double serverBusy = processCpuSeconds(rig.server.pid()) - s0;
    rig.session.teardown();
    state.counters["client_capture_cpu_percent"] = std::max(0.0, withCapture - writerOnly) / 2.0 * 100.0;
    state.counters["writer_cpu_percent"] = writerOnly / 2.0 * 100.0;
    state.counters["server_cpu_percent_capturing"] = serverBusy / 2.0 * 100.0;
    state.counters["server_cpu_percent_no_stream"] = serverIdle / 2.0 * 100.0;
  }
}
BENCHMARK(BM_IdleCaptureCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
