/*
 * Turns shell output and small files into strings, lines or bytes. Each command call makes its own
 * ShellCommandRunner and passes on only the output, so callers get no exit status. The version
 * lookups go through readKeyFromFile, which searches the text that readFileTrimmed returns.
 */
#include "common/FileUtils.h"

#include <fstream>
#include <iterator>

#include "common/CommandRunner.h"

namespace velmora::quillwren {

std::string runCommand(const std::string& command, bool trim) {
  std::string output = ShellCommandRunner().run(command).output;
  return trim ? trimBlanks(output) : output;
}

std::vector<std::string> runCommandLines(const std::string& command) {
  return splitLines(ShellCommandRunner().run(command).output);
}

std::string ubootEnvGet(const std::string& name) {
  ShellCommandRunner shell;
  return ubootEnvGet(shell, name);
}

std::vector<uint8_t> readFileBytes(const std::string& path, uint64_t offset, int64_t length) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  if (length < 0) {
    file.seekg(0, std::ios::end);
    auto size = static_cast<uint64_t>(file.tellg());
    // The offset check keeps the subtraction below from wrapping; with 10 bytes and offset 4,
    // length becomes 6.
    if (!file || offset >= size) return {};
    length = static_cast<int64_t>(size - offset);
  }
  file.seekg(static_cast<std::streamoff>(offset));
  if (!file || length == 0) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(length), 0);
  file.read(reinterpret_cast<char*>(bytes.data()), length);
  return bytes;
}

std::string readFileTrimmed(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto last = text.find_last_not_of(" \n\r\t");
  // With nothing but blanks, last is npos and the whole text goes.
  text.erase(last == std::string::npos ? 0 : last + 1);
  return text;
}

std::string readKeyFromFile(const std::string& path, const std::string& key, const std::string& defaultValue) {
  std::string text = readFileTrimmed(path);
  auto at = text.find(key);
  if (at == std::string::npos) return defaultValue;
  // A key that ends the text gives an empty string, not the default.
  auto start = at + key.size();
  auto end = text.find_first_of(" \n\r\t", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string osShortVersionFrom(const std::string& versionFile) {
  return readKeyFromFile(versionFile, "SHORT_VERSION v", "0.0.0");
}

std::string osShortVersion() {
  // Initialised on the first call, even with several threads; later changes to the file go unseen.
  static const std::string version = osShortVersionFrom(kOsVersionFile);
  return version;
}

}  // namespace velmora::quillwren
