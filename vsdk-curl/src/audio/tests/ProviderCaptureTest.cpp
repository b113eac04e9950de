// The dummy and vod providers on a FIFO-fed ALSA PCM ("file" over "null"), read through their
// engine streams: the capture and processing threads at work (run under TSan as well).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/TestSupport.h"
#include "dsp-runtime/modules/ModuleLibrary.h"
#include "dsp-runtime/testing/TestClasses.h"
#include "vsdk-curl/src/audio/AlsaProvider.h"
#include "vsdk-curl/src/audio/AudioFrontEnds.h"
#include "vsdk-curl/src/audio/testing/QuietCallbacks.h"

namespace velmora::vsdk::afe {
namespace {


// A capture PCM "filecap" whose samples come from a FIFO, written by a thread at about twice the
// real-time pace and then with silence until the device is destroyed (after the provider).
class FifoDevice {
 public:
  explicit FifoDevice(std::vector<int32_t> samples) : m_samples(std::move(samples)) {
    // The reader closes the FIFO when the provider goes: the writer then sees EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/qw-afe-XXXXXX";
    m_dir = mkdtemp(pattern);
    m_fifo = m_dir + "/capture.fifo";
    mkfifo(m_fifo.c_str(), 0600);
    std::ofstream(m_dir + "/asoundrc") << "pcm.filecap {\n type file\n slave.pcm \"null\"\n file \"/dev/null\"\n"
                                       << " infile \"" << m_fifo << "\"\n format \"raw\"\n}\n";
    setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + m_dir + "/asoundrc").c_str(), 1);
    m_writer = std::thread([this] { write(); });
  }
  ~FifoDevice() {
    m_stop = true;
    const int unblock = ::open(m_fifo.c_str(), O_RDONLY | O_NONBLOCK);
    m_writer.join();
    if (unblock >= 0) ::close(unblock);
    unlink(m_fifo.c_str());
    unlink((m_dir + "/asoundrc").c_str());
    rmdir(m_dir.c_str());
  }

 private:
  void write() {
    const int fd = ::open(m_fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    constexpr size_t chunk = 768 * 4;
    std::vector<int32_t> silence(chunk, 0);
    for (size_t at = 0; !m_stop; at += chunk) {
      const int32_t* data = at + chunk <= m_samples.size() ? &m_samples[at] : silence.data();
      if (!waitForRoom(fd, chunk * 4) || ::write(fd, data, chunk * 4) < 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
    ::close(fd);
  }

  // The file plugin answers a short read of its file with stale frames after the new ones, so
  // the FIFO must never hold part of a chunk: a write that fits the pipe is never seen half-done
  // (a page to spare for the partly filled last one). False once stopped.
  bool waitForRoom(int fd, size_t bytes) {
    const int capacity = fcntl(fd, F_GETPIPE_SZ);
    while (!m_stop) {
      int held = 0;
      if (capacity < 0 || ioctl(fd, FIONREAD, &held) < 0) return true;
      if (static_cast<size_t>(held) + bytes + 4096 <= static_cast<size_t>(capacity)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  std::vector<int32_t> m_samples;
  std::string m_dir, m_fifo;
  std::atomic<bool> m_stop{false};
  std::thread m_writer;
};

std::vector<int16_t> readStream(VsdkLite& context, size_t samples) {
  ByteStream* stream = static_cast<ByteStream*>(wweRetain(streamFromProvider(&context)));
  EXPECT_EQ(wweStreamOpen(stream), 0);
  std::vector<int16_t> out(samples);
  size_t got = 0;
  while (got < samples) {
    const size_t n = wweStreamRead(stream, out.data() + got, 2, samples - got);
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  wweStreamClose(stream);
  wweRelease(stream);
  return out;
}

// Frame f, channel c: distinct upper halves.
std::vector<int32_t> ramp(size_t frames) {
  std::vector<int32_t> samples(frames * 4);
  for (size_t f = 0; f < frames; ++f)
    for (size_t c = 0; c < 4; ++c) samples[f * 4 + c] = static_cast<int32_t>(((f * 4 + c) & 0x7FFF) << 16 | 0x1234);
  return samples;
}

class ProviderCapture : public ::testing::Test {
 protected:
  void SetUp() override { setenv(kNoRealtimeVariable, "1", 1); }
  testing::QuietCallbacks callbacks;
};

TEST_F(ProviderCapture, DummyKeepsChannelZeroOfEveryThirdFrame) {
  const size_t blocks = 8;
  const auto samples = ramp(768 + 1024 * blocks + 768);  // whole writer chunks
  FifoDevice device(samples);
  VsdkConfig config;
  config.callbacks = &callbacks;
  config.audio_device = "filecap";
  config.audio_num_inputs = 1;
  VsdkLite context(config);
  ASSERT_TRUE(setupDummyAfe(&context));
  const auto got = readStream(context, 341 * blocks);
  ASSERT_EQ(got.size(), 341 * blocks);
  for (size_t b = 0; b < blocks; ++b)
    for (size_t j = 0; j < 341; ++j)
      ASSERT_EQ(got[b * 341 + j], static_cast<int16_t>(samples[(768 + b * 1024 + 3 * j) * 4] >> 16)) << b << " " << j;
  context.setProvider(nullptr);  // before the device goes
}

TEST_F(ProviderCapture, VodPassesMicrophonesThroughTheLayout) {
  dsp::modules::InstallModuleClassTable(dsp::testing::TestClassTable());
  const size_t blocks = 6;
  const auto samples = ramp(768 * (blocks + 1));
  FifoDevice device(samples);
  quillwren::testing::TempDir cache;
  VsdkConfig config;
  config.callbacks = &callbacks;
  config.audio_device = "filecap";
  config.afe_model_file_path = std::string(QW_DSP_FIXTURE_DIR) + "/vui-test-plain.dlb";
  config.dsp_diagnostics_dir = cache.file("dsp-diagnostics");
  VsdkLite context(config);
  ASSERT_TRUE(setupVodAfe(&context));
  // The runtime's diagnostic modules get a private directory of their own.
  struct stat diagnostics {};
  ASSERT_EQ(::lstat(config.dsp_diagnostics_dir.c_str(), &diagnostics), 0);
  EXPECT_TRUE(S_ISDIR(diagnostics.st_mode));
  EXPECT_EQ(diagnostics.st_mode & 0777, 0700u);
  {
    std::lock_guard<std::mutex> lock(callbacks.mutex);
    EXPECT_NE(std::find(callbacks.lines.begin(), callbacks.lines.end(),
                        "30 DSP diagnostics directory " + config.dsp_diagnostics_dir),
              callbacks.lines.end());
  }
  const auto got = readStream(context, 768 * blocks);
  ASSERT_EQ(got.size(), 768 * blocks);
  for (size_t f = 0; f < 256 * blocks; ++f)
    for (size_t c = 0; c < 3; ++c)
      ASSERT_EQ(got[f * 3 + c], static_cast<int16_t>(samples[(768 + 3 * f) * 4 + c] >> 16)) << f << " " << c;
  EXPECT_TRUE(context.frontEnd().windValid);
  EXPECT_EQ(context.frontEnd().micFlags.load(), 15u);
  context.setProvider(nullptr);
}

}  // namespace
}  // namespace velmora::vsdk::afe
