// Measurement and debugging modules: a wire logged to a text file, a stretch of a wire captured to
// a WAV file when triggered, a fixed processing load, and an estimate of the stream's real rate.
//
// Files are written only into the API object's diagnostics directory (none set: nothing is
// written, logged once). The texts a tuning client writes name one file inside it: no '/', no
// leading '.', read no further than their arrays. Files are opened without following links,
// must be regular files with a single link, and are made with mode 0600. The logger's value
// format is checked to be literal text with one numeric conversion before it is used.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "common/Log.h"
#include "dsp-runtime/kernels/ConversionKernels.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/ModuleSupport.h"

namespace velmora::dsp::modules {

namespace diagnostic_modules {
namespace {

RuntimeInstance* current() { return dspState().currentInstance; }

// ---- Files in the diagnostics directory ------------------------------------------------------------

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  ~FileDescriptor() { reset(); }
  void reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

// The host text of private array k: its bytes up to the first zero, never past the array.
std::string hostText(const ModuleCall& call, uint32_t privateIndex) {
  const uint64_t words = call.allocated(privateIndex);
  const uint32_t* array = call.array<uint32_t>(privateIndex, words);
  if (!array) return {};
  const char* bytes = reinterpret_cast<const char*>(array);
  return std::string(bytes, strnlen(bytes, size_t(words) * 4));
}

// One file-name component: not empty, no '/', not starting with '.', no control characters.
bool isFileComponent(const std::string& name) {
  if (name.empty() || name.size() > NAME_MAX || name[0] == '.') return false;
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

bool directoryMissingLogged = false;

// Creates or truncates `name` in the diagnostics directory; an invalid closed descriptor when
// there is no directory, the name is not one component, or the file is not a plain file.
FileDescriptor openDiagnosticFile(const std::string& name) {
  const char* directory = dspState().diagnosticsDirectory;
  if (!directory || !*directory) {
    if (!directoryMissingLogged) {
      LOGW("DSP diagnostics: no diagnostics directory is set, no file is written");
      directoryMissingLogged = true;
    }
    return {};
  }
  if (!isFileComponent(name)) {
    LOGW("DSP diagnostics: refused file name '%.64s'", name.c_str());
    return {};
  }
  // O_NOFOLLOW: a link put in the directory's place is not followed.
  const FileDescriptor dir(::open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return {};
  // No O_TRUNC here: the file is checked before anything in it is touched. O_NONBLOCK keeps a
  // planted FIFO from holding the pump.
  FileDescriptor file(
      ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
      ::ftruncate(file.get(), 0) != 0) {
    LOGW("DSP diagnostics: cannot write '%.64s' in the diagnostics directory", name.c_str());
    return {};
  }
  return file;
}

// What a diagnostic module keeps outside the heaps: its open file and how many files it wrote.
struct HostFiles {
  FileDescriptor log;
  uint32_t written = 0;
};
std::map<std::pair<const RuntimeInstance*, HeapRef>, HostFiles> hostFiles;

HostFiles& filesOf(const ModuleCall& call) {
  return hostFiles[{current(), current()->heap.refOf(&call.module())}];
}
void forgetFiles(const ModuleCall& call) { hostFiles.erase({current(), current()->heap.refOf(&call.module())}); }

// ---- Value formats of the logger -------------------------------------------------------------------

// A checked printf format: literal text (with "%%") and exactly one conversion of the form
// %[-+ #0]*[0-9]{0,3}(.[0-9]{1,3})?[eEfgGdiuxX].
struct ValueFormat {
  std::string text;
  char conversion = 0;
};

bool parseValueFormat(const std::string& text, ValueFormat& out) {
  char conversion = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 1 < text.size() && text[i + 1] == '%') {
      ++i;
      continue;
    }
    if (conversion) return false;
    size_t j = i + 1;
    while (j < text.size() && std::strchr("-+ #0", text[j])) ++j;
    auto digits = [&] {
      const size_t start = j;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      return j - start;
    };
    if (digits() > 3) return false;
    if (j < text.size() && text[j] == '.') {
      ++j;
      const size_t precision = digits();
      if (precision == 0 || precision > 3) return false;
    }
    if (j >= text.size() || !std::strchr("eEfgGdiuxX", text[j])) return false;
    conversion = text[j];
    i = j;
  }
  if (!conversion) return false;
  out = {text, conversion};
  return true;
}

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
// Appends one value through the checked format, the argument of the type its conversion takes.
void appendValue(std::string& line, const ValueFormat& format, bool isFloat, uint32_t word) {
  const double value = isFloat ? double(wordToFloat(word)) : double(int32_t(word));
  char buffer[160];
  int n = 0;
  if (std::strchr("eEfgG", format.conversion)) {
    n = std::snprintf(buffer, sizeof buffer, format.text.c_str(), value);
  } else {
    const int64_t whole = isFloat ? (std::isfinite(value) ? int64_t(std::clamp(value, -2147483648.0, 4294967295.0)) : 0)
                                  : int64_t(int32_t(word));
    if (std::strchr("di", format.conversion)) {
      n = std::snprintf(buffer, sizeof buffer, format.text.c_str(), int(int32_t(whole)));
    } else {
      n = std::snprintf(buffer, sizeof buffer, format.text.c_str(), unsigned(uint32_t(whole)));
    }
  }
  if (n > 0) line.append(buffer, std::min<size_t>(size_t(n), sizeof buffer - 1));
}
#pragma clang diagnostic pop

// ---- Text logger (0x0CF6) --------------------------------------------------------------------------
// Words: 0 path size in words, 1 open request. Private 0 the path text, 1 the value format (60
// bytes), 2 the data type (60 bytes), 3 nonzero while a file is open (never read).

constexpr uint32_t TEXT_WORDS = 15;

int32_t prepareLogger(const ModuleCall& call) {
  if (call.inputs() < 1) return DSP_OUT_OF_RANGE;
  if (const int32_t s = AllocatePrivateArray(call, 0, call.word(0), ARRAY_PREFERENCE); s != DSP_OK) return s;
  if (const int32_t s = AllocatePrivateArray(call, 1, TEXT_WORDS, ARRAY_PREFERENCE); s != DSP_OK) return s;
  return AllocatePrivateArray(call, 2, TEXT_WORDS, ARRAY_PREFERENCE);
}

bool textLogger(const ModuleCall& call) {
  const WireBuffer& in = call.in(0);
  HostFiles& files = filesOf(call);
  const std::string type = hostText(call, 2);
  const bool complex = in.complex;
  if (call.word(1) == 1) {
    // A request that cannot be met is cleared too, rather than tried (and logged) every pump.
    call.word(1) = 0;
    files.log = openDiagnosticFile(hostText(call, 0));
    call.privateWord(3) = files.log ? 1 : 0;
    if (!files.log) return true;
    char header[256];
    const int n = std::snprintf(header, sizeof header,
                                "Block size = %d; Number of Channels = %d; Data Type = %.60s; Sample Rate = %g; "
                                "Is Complex = %d\n",
                                int(complex ? in.blockSize / 2 : in.blockSize), int(in.channels), type.c_str(),
                                double(in.wire ? in.wire->sampleRate : 0.0f), complex ? 1 : 0);
    writeAll(files.log.get(), header, size_t(std::clamp(n, 0, int(sizeof header) - 1)));
  }
  if (!files.log) return true;
  const bool isFloat = type == "float";
  ValueFormat format;
  if (!parseValueFormat(hostText(call, 1), format)) format = {isFloat ? "%g " : "%d ", isFloat ? 'g' : 'd'};
  std::string text;
  const uint32_t c = in.channels;
  auto line = [&](uint32_t first, uint32_t stride) {
    for (uint32_t k = 0; k < c; ++k) appendValue(text, format, isFloat, in.data[first + k * stride]);
    text += '\n';
  };
  if (!complex) {
    for (uint32_t n = 0; n < in.blockSize; ++n) line(n * c, 1);
  } else {
    // Channel k's point n sits at words 2 (n c + k) and 2 (n c + k) + 1.
    for (uint32_t n = 0; n < in.blockSize / 2; ++n) {
      line(2 * n * c, 2);
      line(2 * n * c + 1, 2);
    }
  }
  writeAll(files.log.get(), text.data(), text.size());
  return true;
}

int32_t setLogger(const ModuleCall& call, uint32_t mask) {
  if (mask == 0) {
    forgetFiles(call);
    call.privateWord(3) = 0;
  }
  return DSP_OK;
}

// ---- Capture file (0x0D5F) -------------------------------------------------------------------------
// Words: 0 file counter, 1 position, 2 capturing, 3 not read, 4 duration (s), 5 length L, 6 name
// size in words, 7 conversion. Private 0 the name prefix, 1 the L x C buffer made at creation: L
// is held to what it holds.

constexpr uint32_t MOST_CAPTURE_FILES = 100;
constexpr uint32_t WAV_HEADER_BYTES = 44;

float captureRate(const ModuleCall& call) { return call.in(1).wire ? call.in(1).wire->sampleRate : 0.0f; }

uint32_t lengthOf(const ModuleCall& call) {
  const float exact = std::ceil(captureRate(call) * call.floatWord(4));
  return exact > 0.0f ? uint32_t(std::min(double(exact), double(UINT32_MAX))) : 0;
}

uint64_t captureCapacity(const ModuleCall& call) {
  const uint32_t channels = call.in(1).channels;
  return channels ? call.allocated(1) / channels : 0;
}

int32_t prepareCapture(const ModuleCall& call) {
  if (call.inputs() < 2 || call.in(1).channels == 0) return DSP_OUT_OF_RANGE;
  if (const int32_t s = AllocatePrivateArray(call, 0, call.word(6), ARRAY_PREFERENCE); s != DSP_OK) return s;
  const uint64_t length = call.floatWord(4) > 0.0f ? lengthOf(call) : call.word(5);
  return AllocatePrivateArray(call, 1, length * call.in(1).channels, PREFER_HEAP_2);
}

bool capture(const ModuleCall& call) {
  const WireBuffer& trigger = call.in(0);
  const WireBuffer& data = call.in(1);
  if (call.word(2) != 1) {
    if (trigger.words() == 0 || trigger.data[0] == 0) return true;
    call.word(1) = 0;
    call.word(2) = 1;
  }
  const uint32_t c = data.channels;
  const uint32_t length = uint32_t(std::min<uint64_t>(call.word(5), captureCapacity(call)));
  uint32_t* buffer = call.array<uint32_t>(1, uint64_t(length) * c);
  if (!buffer) return false;
  const uint32_t position = std::min(call.word(1), length);
  const uint32_t n = std::min(length - position, data.blockSize);
  uint32_t* at = buffer + uint64_t(position) * c;
  if (call.word(7) < 2) {
    std::copy_n(data.data, uint64_t(n) * c, at);
  } else {
    VecFloatToFract(data.floats(), 1, reinterpret_cast<int32_t*>(at), 1, int32_t(n * c));
  }
  call.word(1) = position + n;
  if (position + n == length) call.module().pinsAndState |= PINS_SET_PENDING;
  return true;
}

void putLe(uint8_t* at, uint32_t value, int bytes) {
  for (int k = 0; k < bytes; ++k) at[k] = uint8_t(value >> (8 * k));
}

void writeCaptureFile(const ModuleCall& call, uint32_t length) {
  HostFiles& files = filesOf(call);
  if (files.written >= MOST_CAPTURE_FILES) {
    if (files.written++ == MOST_CAPTURE_FILES) LOGW("DSP diagnostics: capture module wrote its last file");
    return;
  }
  // "<prefix>_<counter>.wav", the prefix cut so that the name fits one file name.
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "_%04u.wav", call.word(0));
  std::string name = hostText(call, 0);
  name.resize(std::min(name.size(), size_t(NAME_MAX) - std::strlen(suffix)));
  name += suffix;
  const FileDescriptor file = openDiagnosticFile(name);
  if (!file) return;
  ++files.written;
  const uint32_t c = call.in(1).channels;
  const uint64_t dataBytes = uint64_t(length) * c * 4;
  const uint32_t* buffer = call.array<uint32_t>(1, uint64_t(length) * c);
  if (!buffer || dataBytes > UINT32_MAX - 36) return;
  const float rate = captureRate(call);
  const uint32_t wholeRate = rate > 0.0f && rate < 4294967295.0f ? uint32_t(rate) : 0;
  uint8_t header[WAV_HEADER_BYTES] = {};
  std::memcpy(header, "RIFF", 4);
  putLe(header + 4, uint32_t(36 + dataBytes), 4);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  putLe(header + 16, 16, 4);
  putLe(header + 20, 1, 2);
  putLe(header + 22, c, 2);
  putLe(header + 24, wholeRate, 4);
  putLe(header + 28, wholeRate * c * 4, 4);
  putLe(header + 32, c * 4, 2);
  putLe(header + 34, 32, 2);
  std::memcpy(header + 36, "data", 4);
  putLe(header + 40, uint32_t(dataBytes), 4);
  // Samples are little-endian words as the buffer holds them on this machine.
  if (!writeAll(file.get(), header, sizeof header) || !writeAll(file.get(), buffer, size_t(dataBytes))) {
    LOGW("DSP diagnostics: capture file '%.64s' is incomplete", name.c_str());
  }
}

int32_t setCapture(const ModuleCall& call, uint32_t mask) {
  int32_t status = DSP_OK;
  uint32_t length = lengthOf(call);
  if (length > captureCapacity(call)) {
    length = uint32_t(captureCapacity(call));
    status = DSP_OUT_OF_RANGE;
  }
  call.word(5) = length;
  if (call.word(2) == 1 && call.word(1) == length) {
    writeCaptureFile(call, length);
    ++call.word(0);
    call.word(1) = 0;
    call.word(2) = 0;
  }
  if (mask == 0) forgetFiles(call);
  return status;
}

// ---- Load generator (0x0CDE) -----------------------------------------------------------------------
// Word 0: the busy time (100 ns units), held to one block period of the instance.

bool loadGenerator(const ModuleCall& call) {
  const uint32_t hold = std::min(call.word(0), BlockPeriodTicks());
  if (hold == 0) return true;
  const uint32_t start = dspTimestamp();
  while (uint32_t(dspTimestamp() - start) <= hold) {
  }
  return true;
}

// ---- Rate estimator (0x0D26) -----------------------------------------------------------------------
// Words: 0 clock factor K (units per microsecond), 1 interval N (pumps), 2 last time stamp, 3
// accumulated time, 4 table size T, 5 started, 6 valid, 7 reported rate, 8 last and 9 previous
// estimate, 10 output enable, 11 countdown. Private 0 the T standard rates. Pins: input 0, then
// wire 1 takes the reported rate.

namespace rate {
enum : uint32_t { K, N, LAST, ACCUMULATED, T, STARTED, VALID, REPORTED, ESTIMATE, PREVIOUS, ENABLE, COUNTDOWN };
}  // namespace rate

int32_t prepareRateEstimator(const ModuleCall& call) {
  if (call.inputs() + call.outputs() < 2) return DSP_OUT_OF_RANGE;
  return AllocatePrivateArray(call, 0, call.word(rate::T), ARRAY_PREFERENCE);
}

// The table entry nearest to e (the first on ties); e itself when the nearest is 0.
float snapToTable(const float* table, uint64_t n, float e) {
  if (n == 0) return e;
  uint64_t best = 0;
  for (uint64_t k = 1; k < n; ++k) {
    if (std::fabs(table[k] - e) < std::fabs(table[best] - e)) best = k;
  }
  return table[best] == 0.0f ? e : table[best];
}

bool rateEstimator(const ModuleCall& call) {
  using namespace rate;
  const uint64_t entries = std::min<uint64_t>(call.word(T), call.allocated(0));
  const float* table = call.array<float>(0, entries);
  if (!table) return false;
  const uint32_t now = dspTimestamp();
  if (call.word(STARTED) == 0) {
    call.word(LAST) = now;
    call.word(STARTED) = 1;
    call.word(VALID) = 0;
    call.word(ACCUMULATED) = 0;
    call.setFloatWord(REPORTED, call.in(0).wire ? call.in(0).wire->sampleRate : 0.0f);
    call.word(COUNTDOWN) = call.word(N);
  } else if (call.intWord(COUNTDOWN) < 1) {
    const uint32_t elapsed = call.word(ACCUMULATED) + (now - call.word(LAST));
    call.word(LAST) = now;
    call.word(ACCUMULATED) = 0;
    float e = elapsed ? ((call.floatWord(K) * 1000000.0f * float(call.in(0).blockSize)) / float(elapsed)) *
                            float(call.intWord(N))
                      : 0.0f;
    if (!std::isfinite(e)) e = 0.0f;
    if (e == 0.0f) {
      call.word(VALID) = 0;
    } else {
      e = snapToTable(table, entries, e);
      if (call.floatWord(ESTIMATE) == e && call.floatWord(PREVIOUS) == e) {
        call.setFloatWord(REPORTED, e);
        call.word(VALID) = 1;
      }
      call.word(PREVIOUS) = call.word(ESTIMATE);
      call.setFloatWord(ESTIMATE, e);
    }
    call.word(COUNTDOWN) = call.word(N);
  } else {
    call.word(ACCUMULATED) += now - call.word(LAST);
    call.word(LAST) = now;
  }
  call.word(COUNTDOWN) -= 1u;
  const WireBuffer& out = call.in(1);
  if (call.word(ENABLE) != 0 && out.words() > 0) {
    const float reported = call.floatWord(REPORTED);
    out.data[0] = uint32_t(std::isfinite(reported) ? int32_t(std::clamp(reported, -2147483648.0f, 2147483520.0f)) : 0);
  }
  return true;
}

constexpr ModuleClass ROWS[] = {
    {0xBEEF0CF6, 2, 4, Guarded<textLogger>, GUARDED_GENERIC_BYPASS, GuardedSet<setLogger>, prepareLogger, 0},
    {0xBEEF0D5F, 8, 2, Guarded<capture>, GUARDED_GENERIC_BYPASS, GuardedSet<setCapture>, prepareCapture, 0x10},
    {0xBEEF0CDE, 1, 0, Guarded<loadGenerator>, GUARDED_GENERIC_BYPASS, nullptr, nullptr, 0},
    {0xBEEF0D26, 12, 1, Guarded<rateEstimator>, GUARDED_GENERIC_BYPASS, nullptr, prepareRateEstimator, 0x1381},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace diagnostic_modules

std::span<const ClassRecord> DiagnosticClasses() { return diagnostic_modules::RECORDS; }

}  // namespace velmora::dsp::modules
