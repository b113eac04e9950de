// Diagnostic modules: the logger's text and the capture's WAV files in a temporary diagnostics
// directory (read back by numpy, Python's wave module and soxi), names and formats that must be
// refused, the capped load generator and the rate estimator on an injected clock.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "dsp-runtime/modules/tests/ModuleTestSupport.h"

namespace velmora::dsp::modules::testing {
namespace {

namespace fs = std::filesystem;

// Runs a command and answers what it printed, or an empty string if it could not be started. The
// exit status is dropped, so callers add 2>&1 and let an error message spoil the comparison.
std::string shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Reads the file as raw bytes, which the WAV checks need; a missing file gives an empty string
// instead of an error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Packs text into words for setArray. Shorter text is padded with zeros; text that fills the words
// exactly, such as "abcd" in one word, has no terminator, and longer text is cut.
std::vector<uint32_t> textWords(const std::string& text, size_t words) {
  std::vector<uint32_t> out(words, 0);
  std::memcpy(out.data(), text.data(), std::min(text.size(), words * 4));
  return out;
}

// Each test gets its own temporary root with the diagnostics directory one level below it, so a
// file that escapes from the directory shows up in the root and is removed with it.
class DiagnosticTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qw-diagnostics-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    directory = root / "diagnostics";
    fs::create_directory(directory);
    directoryText = directory.string();
    // The runtime state gets a bare pointer into directoryText, so that string has to stay
    // unchanged and alive until TearDown clears the pointer.
    dspState().diagnosticsDirectory = directoryText.c_str();
  }
  // The directory and clock settings live outside the fixture, so both are cleared here; otherwise
  // the next test could inherit a dangling path or a fake clock.
  void TearDown() override {
    dspState().diagnosticsDirectory = nullptr;
    dspState().clock = nullptr;
    fs::remove_all(root);
    ModuleTest::TearDown();
  }
  std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // A directory iterator gives entries in no particular order, so they are sorted to allow
    // comparison with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // A logger of a 2-channel float wire of block 4, its path and format texts written.
  uint32_t logger(uint32_t in, const std::string& path, const std::string& format) {
    const uint32_t m = module(0xBEEF0CF6, {in}, {}, {16, 0});
    EXPECT_EQ(setArray(m, 10, textWords(path, 16)), DSP_OK);
    EXPECT_EQ(setArray(m, 11, textWords(format, 15)), DSP_OK);
    EXPECT_EQ(setArray(m, 12, textWords("float", 15)), DSP_OK);
    // The logger is switched on last, once its path, format and type texts are in place.
    EXPECT_EQ(setWord(m, 1, 1), DSP_OK);
    return m;
  }

  fs::path root, directory;
  std::string directoryText;
};

TEST_F(DiagnosticTest, LoggerWritesAHeaderAndOneLinePerSample) {
  const uint32_t in = wire(2, 4);
  const uint32_t m = logger(in, "wire.txt", "%.3f ");
  fillFloats(in, {0.5f, -1.0f, 1.5f, 2.0f, 0.25f, 3.0f, -0.125f, 4.0f});
  run(m, 2);
  ASSERT_EQ(CallModuleSet(ResolveModule(instance(), ref(m)), 0), DSP_OK);  // closes
  const fs::path file = directory / "wire.txt";
  const std::string text = slurp(file);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "Block size = 4; Number of Channels = 2; Data Type = float; Sample Rate = 48000; Is Complex = 0");
  // Comparing all permission bits for equality demands that only the owner can read and write the
  // file, with nothing for group or others.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // numpy parses the file on its own: eight rows from two runs of 4 frames. Row 7 is the last
  // frame of the second run and so equals the fourth frame of the wire.
  const std::string numpy = shell("/usr/bin/python3 -c \"import numpy; a = numpy.loadtxt('" + file.string() +
                                "', skiprows=1); print(a.shape, a[0].tolist(), a[7].tolist())\" 2>&1");
  EXPECT_EQ(numpy, "(8, 2) [0.5, -1.0] [-0.125, 4.0]\n");
}

TEST_F(DiagnosticTest, UnsafeNamesAndFormatsAreRefused) {
  const uint32_t in = wire(1, 2);
  fillFloats(in, {1.0f, 2.0f});
  const fs::path outside = root / "outside";
  // The link points to a file that does not exist, so a logger that opened it for writing would
  // create `outside`, which is checked below.
  fs::create_symlink(outside, directory / "planted");
  for (const std::string& path : {std::string("../x"), outside.string(), std::string("planted"), std::string(".hidden"),
                                  std::string("")}) {
    SCOPED_TRACE(path);
    run(logger(in, path, "%g "));
  }
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(root / "x"));
  // Only the link itself may be left, which also covers the hidden and the empty name.
  EXPECT_EQ(listing(directory), std::vector<std::string>{"planted"});
  // Formats that would read or write memory fall back to "%g ".
  for (const std::string& format : {"%n", "%s", "%*d", "%1$d", "%d %d", "%5000f"}) {
    SCOPED_TRACE(format);
    // Every format logs to the same file, and the text after the header must be just these two
    // lines, so each logger has to start the file anew.
    const uint32_t m = logger(in, "formats.txt", format);
    run(m);
    ASSERT_EQ(CallModuleSet(ResolveModule(instance(), ref(m)), 0), DSP_OK);
    const std::string text = slurp(directory / "formats.txt");
    EXPECT_EQ(text.substr(text.find('\n') + 1), "1 \n2 \n");
  }
  // The text runs to the end of its array without a terminator: the name stops there.
  const uint32_t m = module(0xBEEF0CF6, {in}, {}, {1, 0});
  ASSERT_EQ(setArray(m, 10, textWords("abcd", 1)), DSP_OK);
  ASSERT_EQ(setWord(m, 1, 1), DSP_OK);
  run(m);
  EXPECT_TRUE(fs::exists(directory / "abcd"));
}

TEST_F(DiagnosticTest, NoDirectoryWritesNothing) {
  dspState().diagnosticsDirectory = nullptr;
  const uint32_t in = wire(1, 2);
  run(logger(in, "wire.txt", "%g "), 3);
  EXPECT_TRUE(listing(directory).empty());
}

TEST_F(DiagnosticTest, ALinkInTheDirectorysPlaceIsNotFollowed) {
  const fs::path link = root / "link";
  fs::create_directory_symlink(directory, link);
  const std::string linkText = link.string();
  // linkText is local, so the state must be pointed back at directoryText before this test
  // returns.
  dspState().diagnosticsDirectory = linkText.c_str();
  const uint32_t in = wire(1, 2);
  fillFloats(in, {1.0f, 2.0f});
  run(logger(in, "wire.txt", "%g "));
  EXPECT_TRUE(listing(directory).empty());
  dspState().diagnosticsDirectory = directoryText.c_str();
}

TEST_F(DiagnosticTest, CaptureWritesNumberedWavFiles) {
  // Duration 0.01 s at 48 kHz: L = 480, 15 blocks of 32.
  const uint32_t trigger = wire(1, 32), data = wire(2, 32);
  // The length of 480 frames is derived from the duration when the module is made: 0.01 s x 48000.
  const uint32_t m = module(0xBEEF0D5F, {trigger, data}, {}, {0, 0, 0, 0, fbits(0.01f), 0, 4, 0});
  ASSERT_EQ(setArray(m, 16, textWords("take", 4)), DSP_OK);
  EXPECT_EQ(word(m, 5), 480u);
  std::vector<uint32_t> samples(64);
  for (int take = 0; take < 2; ++take) {
    fill(trigger, std::vector<uint32_t>(32, 1));
    for (int pump = 0; pump < 15; ++pump) {
      // A sample encodes its take and its place in the stream, so one value read back from a file
      // shows whether the right take and block were written.
      for (uint32_t k = 0; k < 64; ++k) samples[k] = uint32_t(take * 100000 + pump * 64 + k);
      fill(data, samples);
      run(m);
      // The trigger is high only for the first block; the capture has to carry on by itself
      // through the other 14.
      fill(trigger, std::vector<uint32_t>(32, 0));
      EXPECT_EQ(word(m, 1), uint32_t(32 * (pump + 1)));
    }
    // The deferred sets resume after the last module served: the second round starts over.
    for (int round = 0; round < 2 && word(m, 0) == uint32_t(take); ++round) ASSERT_EQ(RunDeferredSet(instance()), DSP_OK);
    // The file is written by the deferred set, not by run, and only then does the take counter go
    // up.
    EXPECT_EQ(word(m, 0), uint32_t(take + 1));
    EXPECT_EQ(word(m, 2), 0u);
  }
  EXPECT_EQ(listing(directory), (std::vector<std::string>{"take_0000.wav", "take_0001.wav"}));
  const fs::path first = directory / "take_0001.wav";
  const std::string bytes = slurp(first);
  // A header of 44 bytes and 480 frames x 2 channels x 4 bytes = 3840. The RIFF size at byte 4
  // leaves out the first 8 bytes, hence 3876.
  ASSERT_EQ(bytes.size(), 44u + 3840u);
  uint32_t riff = 0, sample = 0;
  std::memcpy(&riff, bytes.data() + 4, 4);
  // Word 65 is channel 1 of frame 32, the first frame of the second block, so this also checks
  // that blocks follow each other without a gap.
  std::memcpy(&sample, bytes.data() + 44 + 4 * 65, 4);
  EXPECT_EQ(riff, 3876u);
  EXPECT_EQ(sample, 100000u + 64 + 1);
  EXPECT_EQ(shell("for o in -c -r -b -s; do soxi $o " + first.string() + "; done 2>&1"), "2\n48000\n32\n480\n");
  EXPECT_EQ(shell("/usr/bin/python3 -c \"import wave; w = wave.open('" + first.string() +
                "'); print(w.getnchannels(), w.getframerate(), w.getsampwidth(), w.getnframes())\" 2>&1"),
            "2 48000 4 480\n");
  // A longer duration than the buffer was made for is held to it.
  EXPECT_EQ(setWord(m, 4, fbits(0.02f)), DSP_OUT_OF_RANGE);
  EXPECT_EQ(word(m, 5), 480u);
}

TEST_F(DiagnosticTest, LoadGeneratorHoldsAtMostOneBlockPeriod) {
  dspState().clock = FakeClock::read;
  FakeClock::step = 100;
  const float rate = bitsf(instance().targetInfo[0]);
  // One block period in clock units of 100 ns, of which there are 1e7 in a second. It must exceed
  // 2000, or the cap would already cut the first request short.
  const uint32_t period = uint32_t(instance().blockSizeWord() * 1e7f / rate);
  ASSERT_GT(period, 2000u);
  const uint32_t m = module(0xBEEF0CDE, {}, {}, {2000});
  FakeClock::reads = 0;
  run(m);
  // Each read moves the clock by 100: one read takes the start time, and the 21st after it is the
  // first to show more than 2000, which makes 22.
  EXPECT_EQ(FakeClock::reads, 2000u / 100 + 2) << "held until more than 0.2 ms had passed";
  ASSERT_EQ(setWord(m, 0, 0xFFFFFFFF), DSP_OK);
  FakeClock::reads = 0;
  run(m);
  EXPECT_LE(FakeClock::reads, period / 100 + 2);
}

TEST_F(DiagnosticTest, RateEstimatorNeedsThreeEqualEstimates) {
  dspState().clock = FakeClock::read;
  // With a step of 0 reading the clock does not move it, so the loop below alone decides the time
  // between pumps.
  FakeClock::step = 0;
  const uint32_t in = wire(1, 48, false, 44100.0f), out = wire(1, 1);
  // K = 10 units per microsecond, N = 100 pumps, a table {44100, 48000}, output enabled.
  const uint32_t m = module(0xBEEF0D26, {in}, {out}, {fbits(10.0f), 100, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0});
  ASSERT_EQ(setFloatArray(m, 20, {44100.0f, 48000.0f}), DSP_OK);
  // Pumps 1 ms apart estimate 48000; 100 x 1.0213 ms estimate 47000, snapped to 48000.
  std::vector<float> reported;
  for (int pump = 0; pump < 401; ++pump) {
    // A pump carries 48 frames, so 10000 units (1 ms) mean 48000 Hz and 10213 units about 47000,
    // which is closer to 48000 than to 44100 in the table.
    FakeClock::now += pump < 201 ? 10000 : 10213;
    run(m);
    if (pump % 100 == 0) reported.push_back(bitsf(word(m, 7)));
  }
  // Estimates fall due at pumps 100, 200 and 300. The wire's own 44100 is reported until the third
  // one agrees, and that one comes from the slower pumps, so it only counts as equal after
  // snapping.
  EXPECT_EQ(reported, (std::vector<float>{44100, 44100, 44100, 48000, 48000}));
  EXPECT_EQ(read(out)[0], 48000u);
  EXPECT_EQ(word(m, 6), 1u);
}

}  // namespace
}  // namespace velmora::dsp::modules::testing
