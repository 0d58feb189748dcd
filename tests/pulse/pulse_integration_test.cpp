// The platform audio layer against a real PulseAudio server: device listing
// and choice, the microphone status, capture of real speech on the fast path
// (16 kHz mono float from the server) and the slow path (the source's own
// 48 kHz stereo format converted here), and failures while capturing.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <sys/wait.h>

#include "audio/capture_converter.h"
#include "audio/device_selection.h"
#include "platform/pulse/pulse_audio_hardware.h"
#include "platform/pulse/pulse_capture_session.h"
#include "platform/sample_rate_converter.h"
#include "pulse/pulse_server.h"
#include "runtime/semaphore.h"
#include "runtime/serial_queue.h"

namespace brintle {
namespace {

using platform::pulse::PulseAudioHardware;
using platform::pulse::PulseCaptureOptions;
using platform::pulse::PulseCaptureSession;
using testing::PaceWriter;
using testing::PulseServer;

// The correlation check treats this recording as the reference, so its samples must be at the 16
// kHz rate the capture delivers.
const char* kSpeech = "/usr/share/pocketsphinx/test/data/goforward.raw";  // 16 kHz s16le mono

// A missing or unreadable file gives an empty vector rather than an error, so callers must check
// the size. The bytes are copied as they stand, which relies on a little-endian host, and an odd
// last byte is dropped by the division.
std::vector<int16_t> loadSpeech() {
  std::ifstream in(kSpeech, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<int16_t> s(bytes.size() / 2);
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

// A server with one pipe source "name" (FIFO "<name>.fifo" in its directory).
std::function<std::vector<std::string>(const std::string&)> pipeSource(
    const std::string& name, const std::string& properties,
    const std::string& format = "format=s16le rate=16000 channels=1") {
  // Captures by copy because the returned function outlives the arguments of this call.
  // PulseServer runs it once its temporary directory exists, and only then can the FIFO path be
  // formed: name "mic" becomes "<dir>/mic.fifo", the file that tests later open through
  // path("mic.fifo").
  return [=](const std::string& dir) {
    return std::vector<std::string>{"load-module module-pipe-source source_name=" + name + " file=" + dir + "/" +
                                    name + ".fifo " + format + " source_properties=\"" + properties + "\""};
  };
}

// With no extra lines the daemon loads just its native protocol module.
std::vector<std::string> noSources(const std::string&) { return {}; }

// The server the listing tests use: one source per kind of transport.
std::vector<std::string> deviceZoo(const std::string& dir) {
  auto pipe = [&](const std::string& name, const std::string& props) {
    return "load-module module-pipe-source source_name=" + name + " file=" + dir + "/" + name +
           ".fifo format=s16le rate=16000 channels=1 source_properties=\"" + props + "\"";
  };
  // The order matters in three places: the listing test compares a JSON array, the remap source
  // needs the null sink's monitor to exist, and the default can only be set once "headset" is
  // loaded. The blank description of "stereo" is there to make the listing fall back to the uid.
  // The sink adds "speakers.monitor", which must stay out of the listing, while the source
  // remapped from it must appear.
  return {
      pipe("usbmic", "device.bus=usb device.description='USB Microphone'"),
      pipe("internal", "device.bus=pci device.form_factor=internal device.description='Internal Microphone'"),
      pipe("headset", "device.bus=bluetooth device.api=bluez device.description='BT Headset'"),
      pipe("capture-card", "device.bus=hdmi device.description='HDMI Capture'"),
      pipe("stereo", "device.bus=usb device.description=' '"),
      pipe("plainpipe", "device.description='Plain Pipe'"),
      "load-module module-null-sink sink_name=speakers sink_properties=\"device.description='Speakers'\"",
      "load-module module-remap-source source_name=remapped master=speakers.monitor "
      "source_properties=\"device.description='Remapped'\"",
      "set-default-source headset",
  };
}

// Builds a stand-alone lid state tree under `base`, creating missing parents, and returns the
// directory to hand to PulseAudioHardware. The temporary stream closes at the end of its
// statement, so the state is on disk before anything reads it.
std::string tempDirWithLid(const std::string& base, bool closed) {
  const std::string dir = base + "/lid";
  std::filesystem::create_directories(dir + "/LID0");
  std::ofstream(dir + "/LID0/state") << (closed ? "state:      closed\n" : "state:      open\n");
  return dir;
}

// Collects what a capture delivers on its queue.
struct Collector {
  // Guards both vectors while the capture queue adds buffers and the test thread polls frames().
  // Tests read `buffers` without it only after teardown() and a drain of the queue, when no
  // further add() can be pending.
  std::mutex m;
  std::vector<platform::SampleBuffer> buffers;
  std::vector<std::chrono::steady_clock::time_point> arrival;
  void add(const platform::SampleBuffer& b) {
    std::lock_guard g(m);
    buffers.push_back(b);
    arrival.push_back(std::chrono::steady_clock::now());
  }
  size_t frames() {
    std::lock_guard g(m);
    size_t n = 0;
    for (auto& b : buffers) n += static_cast<size_t>(b.frameCount);
    return n;
  }
};

// Returns nothing on timeout, so a caller that depends on the condition must check it again. The
// condition is tested before the clock, hence at least once even with a zero limit.
void waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Gives one RMS value per non-overlapping window and drops an incomplete tail: 2000 samples with a
// window of 800 give two values, and the last 400 samples are ignored.
std::vector<double> envelope(const std::vector<float>& s, size_t window) {
  std::vector<double> e;
  for (size_t at = 0; at + window <= s.size(); at += window) {
    double sum = 0;
    for (size_t i = at; i < at + window; ++i) sum += double(s[i]) * s[i];
    e.push_back(std::sqrt(sum / double(window)));
  }
  return e;
}

// Best Pearson correlation of `b` against `a` over lags 0..maxLag windows.
double bestCorrelation(const std::vector<double>& a, const std::vector<double>& b, size_t maxLag, size_t* lagOut) {
  double best = -1;
  // Each lag compares a[i] with b[i + lag], so a `b` that starts three windows late peaks at lag
  // 3. The lag < b.size() test also keeps the unsigned subtraction below from wrapping.
  for (size_t lag = 0; lag <= maxLag && lag < b.size(); ++lag) {
    const size_t n = std::min(a.size(), b.size() - lag);
    // A handful of windows can correlate well by chance, so short overlaps are not scored. The
    // overlap never grows with the lag, so stopping here skips nothing useful. If no lag is
    // scored, the result stays -1 and *lagOut is left untouched.
    if (n < 10) break;
    double ma = 0, mb = 0;
    for (size_t i = 0; i < n; ++i) ma += a[i], mb += b[i + lag];
    ma /= n, mb /= n;
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < n; ++i) {
      sab += (a[i] - ma) * (b[i + lag] - mb);
      saa += (a[i] - ma) * (a[i] - ma);
      sbb += (b[i + lag] - mb) * (b[i + lag] - mb);
    }
    // The tiny term keeps a constant envelope, whose variance is zero, from dividing zero by zero;
    // such a lag scores 0.
    const double r = sab / std::sqrt(saa * sbb + 1e-30);
    if (r > best) {
      best = r;
      if (lagOut) *lagOut = lag;
    }
  }
  return best;
}

TEST(PulseDevices, ListsExactlyTheLiveInputSourcesWithTheirTransports) {
  PulseServer server(deviceZoo);
  PulseAudioHardware hw;
  // The hardware object comes after the server because the PulseServer constructor is what points
  // PULSE_SERVER at the private daemon.
  auto list = audio::listAliveInputDevices(hw);
  nlohmann::json want = nlohmann::json::parse(R"([
    {"uid":"usbmic","name":"USB Microphone","transport":"usb","isDefault":false,"isPhysical":true},
    {"uid":"internal","name":"Internal Microphone","transport":"builtin","isDefault":false,"isPhysical":true},
    {"uid":"headset","name":"BT Headset","transport":"bluetooth","isDefault":true,"isPhysical":false},
    {"uid":"capture-card","name":"HDMI Capture","transport":"hdmi","isDefault":false,"isPhysical":true},
    {"uid":"stereo","name":"stereo","transport":"usb","isDefault":false,"isPhysical":true},
    {"uid":"plainpipe","name":"Plain Pipe","transport":"virtual","isDefault":false,"isPhysical":false},
    {"uid":"remapped","name":"Remapped","transport":"virtual","isDefault":false,"isPhysical":false}
  ])");
  EXPECT_EQ(list, want) << list.dump(1) << "\n" << server.log();

  // The identifiers never include 0 even though Pulse numbers from 0.
  for (auto id : hw.allDeviceIDs()) EXPECT_NE(id, 0u);
  EXPECT_EQ(hw.micAuthorizationStatus(), platform::MicAuthorization::Authorized);
}

TEST(PulseDevices, ChoosesByRequestDefaultAndLidState) {
  PulseServer server(deviceZoo);
  // Both objects talk to the same daemon and differ only in the lid directory they read. They need
  // separate base directories because the helper uses the same subdirectory name each time.
  PulseAudioHardware open(tempDirWithLid(server.dir() + "/open", false));
  PulseAudioHardware closed(tempDirWithLid(server.dir() + "/closed", true));
  EXPECT_FALSE(open.isLidClosed());
  EXPECT_TRUE(closed.isLidClosed());

  struct Case {
    PulseAudioHardware* hw;
    std::optional<std::string> request;
    const char* expectedUID;
  } cases[] = {
      {&open, std::nullopt, "internal"},          // bluetooth default: built-in wins
      {&closed, std::nullopt, "usbmic"},          // lid closed: first usb
      {&open, std::string("unknown-mic"), "internal"},  // unknown request: automatic
      {&open, std::string(" capture-card "), "capture-card"},
      {&open, std::string("speakers.monitor"), "internal"},  // a monitor is no input
      {&closed, std::string("AUTO"), "usbmic"},
  };
  for (const auto& c : cases) {
    // The lid state is passed in rather than looked up by the resolver, so each case takes it from
    // its own hardware object. The same empty request therefore gives "internal" with the lid open
    // and "usbmic" with it closed.
    auto device = audio::resolveCaptureDevice(*c.hw, c.request, c.hw->isLidClosed());
    ASSERT_TRUE(device) << c.expectedUID;
    EXPECT_EQ(device->uid, c.expectedUID) << c.request.value_or("(none)");
  }
  auto d = open.captureDeviceWithUID("usbmic");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->localizedName, "USB Microphone");
  EXPECT_FALSE(open.captureDeviceWithUID("speakers.monitor"));
  // The default lookup reports the server's own choice, even though automatic selection passes
  // over this bluetooth device for the built-in one.
  EXPECT_EQ(open.defaultCaptureDevice()->uid, "headset");
}

TEST(PulseDevices, NoServerOrNoSourcesGivesAnEmptyListing) {
  {
    PulseServer server(noSources);  // native protocol only: no sources at all
    PulseAudioHardware hw;
    EXPECT_EQ(audio::listAliveInputDevices(hw).dump(), "[]");
    EXPECT_FALSE(audio::resolveCaptureDevice(hw, std::nullopt, false));
  }
  // The destroyed server leaves PULSE_SERVER set to its removed socket. This replaces it with a
  // path that cannot exist; later tests are unaffected because each new PulseServer sets the
  // variable again.
  setenv("PULSE_SERVER", "unix:/nonexistent/brintle/native", 1);
  PulseAudioHardware hw;
  EXPECT_EQ(audio::listAliveInputDevices(hw).dump(), "[]");
  EXPECT_FALSE(hw.defaultInputDevice());
  EXPECT_FALSE(audio::resolveCaptureDevice(hw, std::string("usbmic"), false));
  // No server is no refusal: capture reports the missing device instead.
  EXPECT_EQ(hw.micAuthorizationStatus(), platform::MicAuthorization::Authorized);
  PulseCaptureSession session;
  EXPECT_THROW(session.openInput({"usbmic", "USB"}), std::runtime_error);
}

// Binds to port 0, left by the zeroed address, so the kernel picks an unused port, then reads the
// choice back. The socket is closed so that the daemon can listen on that port itself.
int freeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Whether a TCP listener on the loopback port accepts connections within
// `seconds`. The server is ready once its Unix socket accepts, which its
// configuration loads before any later listener.
bool tcpAccepts(int port, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Tries at least once, and with a new socket each time, since a socket whose connect failed is
  // not portably reusable. Success only shows that something listens; Pulse authentication happens
  // later, in the protocol itself.
  do {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    if (fd >= 0) close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

TEST(PulseDevices, ARefusedConnectionIsADeniedMicrophone) {
  // A TCP listener that admits neither our address nor our cookie (the Unix
  // socket always admits its own user, so refusal needs TCP).
  const int port = freeTcpPort();
  PulseServer server([&](const std::string& dir) {
    {
      // The inner scope closes the file before the lines are returned, so the cookie is complete
      // when the daemon starts. PulseServer gives the client a different cookie file, so the two
      // do not match.
      std::ofstream c(dir + "/server-cookie", std::ios::binary);
      for (int i = 0; i < 256; ++i) c.put(static_cast<char>(i * 7 + 3));
    }
    return std::vector<std::string>{"load-module module-native-protocol-tcp listen=127.0.0.1 port=" +
                                    std::to_string(port) + " auth-anonymous=0 auth-ip-acl=10.9.9.9 " +
                                    "auth-cookie-enabled=1 auth-cookie=" + dir + "/server-cookie"};
  });
  // The TCP listener comes up after the Unix socket the server's start waits for.
  ASSERT_TRUE(tcpAccepts(port, 10)) << server.log();
  // Must follow the server's construction, which set the variable to the Unix socket where this
  // client would be admitted.
  setenv("PULSE_SERVER", ("tcp:127.0.0.1:" + std::to_string(port)).c_str(), 1);
  PulseAudioHardware hw;
  EXPECT_EQ(hw.micAuthorizationStatus(), platform::MicAuthorization::Denied) << server.log();
  // Starts as true so that a callback that is never called fails the test too. The check right
  // after the call also requires the callback to have run before requestMicAccess returns.
  bool granted = true;
  hw.requestMicAccess([&](bool g) { granted = g; });
  EXPECT_FALSE(granted);
  EXPECT_EQ(audio::listAliveInputDevices(hw).dump(), "[]");
}

// A status of -1 means the command could not be started or did not exit normally, for instance
// because a signal ended it.
struct ProgramRun {
  std::string out;
  int status = -1;
};

ProgramRun runDevicesCommand(const std::string& bin) {
  ProgramRun r;
  // The child inherits PULSE_SERVER, so whatever the test process set last decides which server it
  // lists. Its stderr is discarded, leaving only the answer in `out`. Output is read to the end
  // before pclose, as a child blocked on a full pipe would never exit.
  FILE* p = popen(("'" + bin + "' devices 2>/dev/null").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Both programs answer `devices` from the same listing.
TEST(PulseDevices, DevicesCommandListsTheServersInputsAndAnEmptyArrayWithoutServer) {
  std::vector<std::string> programs;
  // Either program alone is enough to run the test; a variable that is unset or names no existing
  // file is passed over.
  for (const char* var : {"BRINTLE_MLX_BIN", "BRINTLE_HELPER_BIN"}) {
    const char* bin = std::getenv(var);
    if (bin && std::filesystem::exists(bin)) programs.push_back(bin);
  }
  if (programs.empty()) GTEST_SKIP() << "no program built";
  nlohmann::json want;
  {
    PulseServer server(deviceZoo);
    PulseAudioHardware hw;
    want = audio::listAliveInputDevices(hw);
    // Without this count, an empty listing here and in the programs would agree and prove nothing.
    ASSERT_EQ(want.size(), 7u);
    for (const auto& bin : programs) {
      auto r = runDevicesCommand(bin);
      EXPECT_EQ(r.status, 0) << bin;
      ASSERT_FALSE(r.out.empty()) << bin;
      EXPECT_EQ(r.out.back(), '\n');
      // The first newline being the last character means the output is exactly one line. The
      // earlier emptiness check must be fatal because back() on an empty string is undefined.
      EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
      EXPECT_EQ(nlohmann::json::parse(r.out), want) << bin;
    }
  }
  setenv("PULSE_SERVER", "unix:/nonexistent/brintle/native", 1);
  for (const auto& bin : programs) {
    auto r = runDevicesCommand(bin);
    EXPECT_EQ(r.status, 0) << bin;
    EXPECT_EQ(r.out, "[]\n") << bin;
  }
}

class PulseCapture : public ::testing::Test {
 protected:
  // Shared with the session, which delivers buffers on it; tests drain it after teardown so that
  // deliveries already queued have finished before they look at the result.
  std::shared_ptr<runtime::SerialQueue> queue =
      std::make_shared<runtime::SerialQueue>("com.brintle.test.capture", runtime::QueuePriority::UserInteractive);
  Collector collected;

  // Opens, attaches and starts in the order the session needs, and lets the exception from
  // openInput reach the test. The checks are non-fatal because gtest's ASSERT macros cannot be
  // used in a function that returns a value. The callback refers to the fixture, which outlives
  // the returned session because that is local to the test body.
  std::unique_ptr<PulseCaptureSession> startCapture(const std::string& uid, PulseCaptureOptions options = {}) {
    auto session = std::make_unique<PulseCaptureSession>(options);
    session->openInput({uid, uid});
    EXPECT_TRUE(session->attachOutput(platform::requestedCaptureFormat(), queue,
                                      [this](const platform::SampleBuffer& b) { collected.add(b); }));
    session->startRunning();
    EXPECT_TRUE(session->isRunning());
    return session;
  }
};

TEST_F(PulseCapture, DeliversSixteenKilohertzMonoFloatThatFollowsTheSpeech) {
  auto speech = loadSpeech();
  // Also catches a missing recording, which loads as an empty vector; 16000 samples are one
  // second.
  ASSERT_GT(speech.size(), 16000u);
  // The source's own format differs from the requested one: the server converts.
  PulseServer mic(pipeSource("mic", "device.bus=usb", "format=s16le rate=44100 channels=2"));
  // Upmix the speech to 44.1 kHz stereo for the source.
  std::vector<float> speechF(speech.size());
  for (size_t i = 0; i < speech.size(); ++i) speechF[i] = speech[i] / 32768.0f;
  std::vector<float> at44k;
  {
    // drain() pushes out the tail that the resampling filter still holds after process(); without
    // it the end of the speech would be cut.
    auto up = platform::SampleRateConverter::create(16000, 44100, 1);
    ASSERT_TRUE(up->process(speechF.data(), speechF.size(), at44k) && up->drain(at44k));
  }
  std::vector<int16_t> stereo;
  for (float v : at44k) {
    // Resampling can overshoot full scale, and an unclamped value would not fit 16 bits. Both
    // channels get the same sample, so mixing them back to mono should leave the level unchanged,
    // which the peak check at the end relies on.
    const int16_t q = static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767));
    stereo.push_back(q);
    stereo.push_back(q);
  }

  // Capture runs before the writer starts, so the beginning of the speech is not missed.
  auto session = startCapture("mic");
  {
    PaceWriter writer(mic.path("mic.fifo"), stereo, 44100, 2);
    waitUntil([&] { return writer.finished(); }, std::chrono::seconds(10));
    ASSERT_TRUE(writer.finished());
    // A finished writer only means that the bytes are in the FIFO; the server and the queue still
    // need time to deliver them. The slack of 160 frames is 10 ms at 16 kHz. A timeout here is not
    // an error in itself, since the size check further down decides.
    waitUntil([&] { return collected.frames() >= speech.size() - 160; }, std::chrono::seconds(2));
  }
  // Teardown comes first so that nothing new is queued, then the drain lets queued deliveries
  // finish. Only after both is it correct to read the collected buffers without the lock.
  session->teardown();
  queue->drain();

  std::vector<float> captured;
  for (const auto& b : collected.buffers) {
    ASSERT_TRUE(b.format);
    EXPECT_TRUE(b.format->isFloat);
    EXPECT_FALSE(b.format->isBigEndian);
    EXPECT_EQ(b.format->bitsPerChannel, 32u);
    EXPECT_EQ(b.format->channelsPerFrame, 1u);
    EXPECT_EQ(b.format->sampleRate, 16000.0);
    ASSERT_EQ(b.buffers.size(), 1u);
    ASSERT_EQ(b.buffers[0].size(), static_cast<size_t>(b.frameCount) * 4);
    const size_t at = captured.size();
    captured.resize(at + static_cast<size_t>(b.frameCount));
    std::memcpy(captured.data() + at, b.buffers[0].data(), b.buffers[0].size());
  }
  ASSERT_GE(captured.size(), speech.size() * 9 / 10);
  // The loudness envelope (50 ms windows) of what was captured follows the speech.
  size_t lag = 0;
  // 40 windows of 50 ms allow the captured speech to start up to two seconds late, which covers
  // silence recorded before the writer began.
  const double r = bestCorrelation(envelope(speechF, 800), envelope(captured, 800), 40, &lag);
  EXPECT_GT(r, 0.95) << "lag " << lag;
  float peakIn = 0, peakOut = 0;
  for (float v : speechF) peakIn = std::max(peakIn, std::abs(v));
  for (float v : captured) peakOut = std::max(peakOut, std::abs(v));
  // Correlation ignores scale, so a wrong gain would pass it; this check catches that. With an
  // input peak of 0.5, the captured peak must lie between 0.425 and 0.575.
  EXPECT_NEAR(peakOut, peakIn, 0.15 * peakIn);
}

// Losing the server and losing the source are both runtime errors; the
// handler may tear the capture down itself, as a session stopping does.
TEST_F(PulseCapture, ServerOrSourceLossCallsTheRuntimeErrorHandlerOnce) {
  for (const bool killServer : {true, false}) {
    SCOPED_TRACE(killServer ? "server killed" : "source unloaded");
    PulseServer mic(pipeSource("mic", "device.bus=usb"));
    // The semaphore, mutex and error list are declared before the session so that they are
    // destroyed after it; the handler holds references to them.
    runtime::Semaphore failed;
    std::mutex m;
    std::vector<std::optional<std::string>> errors;
    auto session = startCapture("mic");
    PulseCaptureSession* raw = session.get();
    session->setRuntimeErrorHandler([&, raw](std::optional<std::string> text) {
      raw->teardown();  // from inside the handler: must not wait for itself
      {
        std::lock_guard g(m);
        errors.push_back(text);
      }
      // Signalled only after the text is stored, so the test thread finds it once the wait
      // returns.
      failed.signal();
    });
    if (killServer) {
      mic.kill();
    } else {
      // pactl finds the private daemon through PULSE_SERVER, so the unload by module name touches
      // only this test's source.
      ASSERT_EQ(std::system("pactl unload-module module-pipe-source"), 0);
    }
    ASSERT_TRUE(failed.waitFor(std::chrono::seconds(5)));
    EXPECT_FALSE(session->isRunning());
    session->teardown();
    session->teardown();  // harmless
    std::lock_guard g(m);
    // The handler's own teardown and the two later calls must not produce a second report, and
    // neither must any further failure that follows from the first.
    ASSERT_EQ(errors.size(), 1u);
    ASSERT_TRUE(errors[0]);
    // These are libpulse's own error texts, so the session must pass the reason on unchanged and
    // keep a lost connection distinct from a killed stream.
    EXPECT_EQ(*errors[0], killServer ? "Connection terminated" : "Entity killed");
  }
}

TEST_F(PulseCapture, NoHandlerCallAfterTeardownAndAMissingSourceIsAnOpenError) {
  PulseServer mic(pipeSource("mic", "device.bus=usb"));
  PulseCaptureSession missing;
  try {
    missing.openInput({"no-such-source", "x"});
    ADD_FAILURE() << "opened a missing source";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No such entity");
  }
  // Atomic because a wrong late call would come from another thread than the one that reads it.
  std::atomic<int> calls{0};
  auto session = startCapture("mic");
  session->setRuntimeErrorHandler([&](std::optional<std::string>) { ++calls; });
  session->teardown();
  // The order is the point of the test: the server dies only after teardown, so the loss must go
  // unreported.
  mic.kill();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a wrong late call
  EXPECT_EQ(calls.load(), 0);
  EXPECT_FALSE(session->isRunning());
}

TEST_F(PulseCapture, SourceFormatDeliveryIsConvertedWithoutSeams) {
  PulseServer mic(pipeSource("mic48", "device.bus=usb", "format=s16le rate=48000 channels=2"));
  // Two seconds of a two-tone chord, different per channel.
  std::vector<int16_t> stereo;
  // 96000 frames at 48 kHz are the two seconds. Different tones and levels per channel make a
  // dropped or doubled channel show up in the comparison with the averaged reference.
  for (int i = 0; i < 96000; ++i) {
    stereo.push_back(static_cast<int16_t>(9000 * std::sin(2 * M_PI * 440 * i / 48000.0)));
    stereo.push_back(static_cast<int16_t>(7000 * std::sin(2 * M_PI * 1234 * i / 48000.0)));
  }
  PulseCaptureOptions options;
  options.keepSourceFormat = true;
  auto session = startCapture("mic48", options);
  {
    PaceWriter writer(mic.path("mic48.fifo"), stereo, 48000, 2);
    waitUntil([&] { return writer.finished(); }, std::chrono::seconds(10));
    waitUntil([&] { return collected.frames() >= 96000 - 480; }, std::chrono::seconds(2));
  }
  session->teardown();
  queue->drain();
  ASSERT_FALSE(collected.buffers.empty());

  const auto format = *collected.buffers[0].format;
  EXPECT_EQ(format.sampleRate, 48000.0);
  EXPECT_EQ(format.channelsPerFrame, 2u);
  EXPECT_EQ(format.bitsPerChannel, 16u);
  EXPECT_TRUE(format.isSignedInteger);
  EXPECT_FALSE(format.isNonInterleaved);

  // Streamed conversion, buffer by buffer, as the capture's slow path does it.
  auto converter = audio::makeStreamConverter(format, 16000);
  ASSERT_NE(converter, nullptr);
  std::vector<float> streamed;
  std::vector<float> monoAll;
  size_t frames = 0;
  for (const auto& b : collected.buffers) {
    // Three input frames make one output sample, plus room for samples the filter releases late. A
    // buffer of 480 frames gives 160 + 16 = 176, while 48 frames give 32, which the next line
    // raises to 64.
    const int64_t capacity = static_cast<int64_t>(std::ceil(16000.0 / 48000.0 * b.frameCount)) + 16;
    // One converter serves all buffers because its filter state must carry over from one to the
    // next; starting afresh for each would cause the seams this test looks for.
    auto out = converter->convert(b, std::max<int64_t>(capacity, 64));
    ASSERT_TRUE(out);
    streamed.insert(streamed.end(), out->begin(), out->end());
    frames += static_cast<size_t>(b.frameCount);
    const auto* p = reinterpret_cast<const int16_t*>(b.buffers[0].data());
    // Builds the reference mixdown as the plain average of both channels: samples 16384 and 0
    // become 0.5 and 0, hence 0.25.
    for (int64_t i = 0; i < b.frameCount; ++i) monoAll.push_back((p[2 * i] / 32768.0f + p[2 * i + 1] / 32768.0f) / 2);
  }
  ASSERT_GE(frames, 96000u * 9 / 10);
  // One-shot conversion of everything captured.
  std::vector<float> whole;
  auto oneShot = platform::SampleRateConverter::create(48000, 16000, 1);
  ASSERT_TRUE(oneShot->process(monoAll.data(), monoAll.size(), whole) && oneShot->drain(whole));
  EXPECT_NEAR(double(whole.size()), frames / 3.0, 1.0);
  // Fatal because the comparison loop indexes `whole` by positions in `streamed`. The streamed
  // side is never drained, so it should be the shorter one.
  ASSERT_LE(streamed.size(), whole.size());
  EXPECT_GT(streamed.size(), whole.size() - 800);  // only the filter's look-ahead is held back
  double maxDiff = 0;
  for (size_t i = 0; i < streamed.size(); ++i) maxDiff = std::max(maxDiff, double(std::abs(streamed[i] - whole[i])));
  // Compares sample by sample over the shared start, so a click or a shift at any buffer boundary
  // would exceed the limit, while rounding differences stay below it.
  EXPECT_LT(maxDiff, 1e-5);
}

}  // namespace
}  // namespace brintle
