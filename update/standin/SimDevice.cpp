/*
 * Models a device as plain files under the directory named by QW_UPDATE_SIM, so that a test
 * scripts it and inspects it through the file system. The script files are read again on each
 * query, which lets a change take effect while the tool runs. A handle is a real kernel handle on
 * a file that has no lasting name and whose contents give the device path: open_handle writes it,
 * device_of reads it back, and report_open_handles uses that to see which are still open. Trace
 * collects one JSON object in memory, and nothing reaches trace.jsonl until result is called.
 */
#include "update/standin/SimDevice.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#ifdef _WIN32
#include <direct.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace update::sim {
namespace {

// Starts the contents of every handle file. device_of compares it, so a descriptor on some other
// file is not taken for a device.
constexpr char kMagic[] = "qw-sim-device\n";
constexpr int kMaxHandles = 64;

// Plain storage: read again at unload, after C++ objects may be gone.
TsmHandle g_handles[kMaxHandles];
// Number of slots in use. Handles past the 64th are still given out but not recorded, so the
// report covers the first 64.
int g_handle_count = 0;

// Accepts both line endings by dropping one trailing CR. Blank lines are kept, and a final newline
// adds no extra line: "a\r\n\nb\n" gives "a", "" and "b". Empty text gives no lines at all, which
// next_reply takes as the end of its script.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The loop variable is unsigned so that bytes from 0x80 up pass through unchanged; as negative
// chars they would fall into the control character branch.
void append_json_string(std::string& out, const std::string& value) {
  out += '"';
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

#ifdef _WIN32
bool read_handle_head(TsmHandle handle, char* buffer, DWORD size, DWORD& got) {
  // A zeroed OVERLAPPED asks for offset 0. open_handle leaves the file position behind the text it
  // wrote, so a plain read would find nothing.
  OVERLAPPED at{};
  return ReadFile(handle, buffer, size, &got, &at) != 0;
}
#endif

}  // namespace

// A missing file and an empty one both give an empty string. Callers that must tell them apart ask
// exists.
std::string read_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return {};
  std::string contents;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) contents.append(buffer, got);
  std::fclose(file);
  return contents;
}

bool write_file(const std::string& path, const std::string& contents) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
  // The file is closed even after a short write. Buffered bytes may reach the disk only in fclose,
  // so its result counts as well.
  return std::fclose(file) == 0 && written;
}

bool exists(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

std::string dir() {
  const char* value = std::getenv("QW_UPDATE_SIM");
  return value == nullptr ? std::string() : std::string(value);
}

std::string path_of(const std::string& name) { return dir() + "/" + name; }

// Replacing dots and separators keeps the result a single name inside its directory: "../a"
// becomes "___a". Different texts may end up with the same name.
std::string file_name_of(const std::string& text) {
  std::string name = text.empty() ? std::string("_") : text;
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == ':' || c == '.' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  return name;
}

void make_dir(const std::string& path) {
#ifdef _WIN32
  _mkdir(path.c_str());
#else
  mkdir(path.c_str(), 0755);
#endif
}

// Leaves the JSON object open. text and number add fields to it, and result closes it.
Trace::Trace(const char* dll, const char* call) {
  line_ = "{\"dll\":";
  append_json_string(line_, dll);
  line_ += ",\"call\":";
  append_json_string(line_, call);
}

Trace& Trace::text(const char* key, const std::string& value) {
  line_ += ",";
  append_json_string(line_, key);
  line_ += ":";
  append_json_string(line_, value);
  return *this;
}

Trace& Trace::number(const char* key, long long value) {
  line_ += ",";
  append_json_string(line_, key);
  line_ += ':';
  line_ += std::to_string(value);
  return *this;
}

// Call it once, as the last step, because it ends the object and the line. Trace("Vantrisk",
// "TsmResetDev").result(0) appends {"dll":"Vantrisk","call":"TsmResetDev","result":0}. With no
// directory set nothing is written, but the value is still passed on.
int Trace::result(int value) {
  number("result", value);
  line_ += "}\n";
  if (!dir().empty()) {
    if (std::FILE* file = std::fopen(path_of("trace.jsonl").c_str(), "ab")) {
      std::fwrite(line_.data(), 1, line_.size(), file);
      std::fclose(file);
    }
  }
  return value;
}

// Each query advances the operation's counter, whether it fails or not, so a function must ask
// only once per call. With the line "TsmWriteMedia 2" queries 0 and 1 pass, the third fails and
// later ones pass again. Without a number nth stays -1 and every query fails.
bool should_fail(const char* operation) {
  static std::map<std::string, long> calls;
  const long call = calls[operation]++;
  for (const std::string& line : lines_of(read_file(path_of("fail")))) {
    std::istringstream words(line);
    std::string name;
    long nth = -1;
    words >> name >> nth;
    if (name == operation && (nth < 0 || nth == call)) return true;
  }
  return false;
}

std::vector<Device> devices() {
  std::vector<Device> found;
  for (const std::string& line : lines_of(read_file(path_of("devices")))) {
    std::istringstream words(line);
    Device device;
    words >> device.kind >> device.path;
    // Blank lines and lines with a kind but no path are skipped.
    if (device.path.empty()) continue;
    std::string word;
    while (words >> word) {
      if (word == "nohandle") {
        device.handle_refused = true;
      } else {
        // Any further word except "nohandle" is taken as the number, in either order; the last one
        // wins.
        device.ms_number = word;
      }
    }
    found.push_back(device);
  }
  return found;
}

// Takes the first line by writing the rest back to the file, so the position in the script
// outlives the process. "a\nb\n" returns "a" and leaves "b\n". A blank line counts as an empty
// reply.
std::string next_reply(const std::string& otherwise) {
  const std::string path = path_of("replies");
  std::vector<std::string> lines = lines_of(read_file(path));
  if (lines.empty()) return otherwise;
  std::string rest;
  for (std::size_t i = 1; i < lines.size(); ++i) rest += lines[i] + "\n";
  if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(rest.data(), 1, rest.size(), file);
    std::fclose(file);
  }
  return lines[0];
}

long long returned_override(const char* operation, long long otherwise) {
  for (const std::string& line : lines_of(read_file(path_of("returned")))) {
    std::istringstream words(line);
    std::string name;
    long long value = 0;
    // A line without a readable number is passed over, and the first match decides.
    if (words >> name >> value && name == operation) return value;
  }
  return otherwise;
}

namespace {

bool seek_to(std::FILE* file, uint64_t offset) {
#ifdef _WIN32
  return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

}  // namespace

bool memory_read(uint64_t address, void* bytes, std::size_t count) {
  // Clearing first makes a short read, a read past the end of the file and a missing file all show
  // zeros.
  std::memset(bytes, 0, count);
  std::FILE* file = std::fopen(path_of("memory").c_str(), "rb");
  if (file == nullptr) return true;
  if (seek_to(file, address)) std::fread(bytes, 1, count, file);
  std::fclose(file);
  return true;
}

bool memory_write(uint64_t address, const void* bytes, std::size_t count) {
  const std::string path = path_of("memory");
  // "r+b" keeps the bytes of earlier writes. "w+b" would empty the file, so it is used only when
  // the first open fails.
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  if (file == nullptr) file = std::fopen(path.c_str(), "w+b");
  if (file == nullptr) return false;
  const bool written = seek_to(file, address) && std::fwrite(bytes, 1, count, file) == count;
  return std::fclose(file) == 0 && written;
}

std::vector<unsigned char> identity_of(const std::string& device_path) {
  std::vector<unsigned char> identity = {0, 0, 0, 0x10};
  for (const std::string& line : lines_of(read_file(path_of("identity")))) {
    std::istringstream words(line);
    std::string device;
    words >> device;
    // The first matching line wins, so a "*" line hides the lines below it.
    if (device != "*" && device != device_path) continue;
    identity.clear();
    unsigned value = 0;
    while (words >> std::hex >> value) identity.push_back(static_cast<unsigned char>(value));
    break;
  }
  if (exists(path_of("password"))) {
    // Bytes 4 and 5 must exist before they are set. The default block grows from 0 0 0 10 to 0 0 0
    // 10 1 0 while the chip is locked.
    if (identity.size() < 6) identity.resize(6);
    identity[4] = 1;
    identity[5] = exists(path_of("unlocked")) ? 1 : 0;
  }
  return identity;
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TsmHandle open_handle(const std::string& device_path) {
  // Together with the process id the serial keeps names apart, both between processes and between
  // handles of one process.
  static int serial = 0;
  make_dir(path_of("handles"));
  const std::string contents = std::string(kMagic) + device_path + "\n";
  char name[64];
#ifdef _WIN32
  std::snprintf(name, sizeof name, "handles/h%lu-%d", GetCurrentProcessId(), serial++);
  HANDLE handle = CreateFileA(path_of(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  DWORD written = 0;
  WriteFile(handle, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr);
#else
  std::snprintf(name, sizeof name, "handles/h%ld-%d", static_cast<long>(getpid()), serial++);
  const std::string path = path_of(name);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // Once the name is gone the contents live only as long as the descriptor, so nothing is left
  // behind if the tool ends without closing it.
  unlink(path.c_str());
  if (write(fd, contents.data(), contents.size()) < 0) {
    close(fd);
    return nullptr;
  }
  TsmHandle handle = reinterpret_cast<TsmHandle>(static_cast<intptr_t>(fd));
#endif
  if (g_handle_count < kMaxHandles) g_handles[g_handle_count++] = handle;
  return handle;
}

// Reads the file anew each time, always from its start and, on POSIX, without moving the position.
// A closed handle fails the read and so gives an empty path; report_open_handles depends on this.
std::string device_of(TsmHandle handle) {
  char head[512];
#ifdef _WIN32
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return {};
  DWORD got = 0;
  if (!read_handle_head(handle, head, sizeof head - 1, got)) return {};
#else
  const auto fd = static_cast<int>(reinterpret_cast<intptr_t>(handle));
  if (handle == nullptr || fd < 0) return {};
  const ssize_t got = pread(fd, head, sizeof head - 1, 0);
  if (got <= 0) return {};
#endif
  const std::string contents(head, static_cast<std::size_t>(got));
  if (contents.compare(0, sizeof kMagic - 1, kMagic) != 0) return {};
  std::string path = contents.substr(sizeof kMagic - 1);
  if (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

void report_open_handles(const char* dll) {
  int open = 0;
  for (int i = 0; i < g_handle_count; ++i) {
    if (!device_of(g_handles[i]).empty()) ++open;
  }
  Trace(dll, "unload").number("handles_given", g_handle_count).number("handles_open", open).result(0);
}

}  // namespace update::sim
