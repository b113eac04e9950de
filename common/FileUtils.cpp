#include "common/FileUtils.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

namespace velmora::quillwren {

std::string runCommand(const std::string& command, bool trim) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  ::pclose(pipe);
  if (trim) {
    static constexpr const char* kBlank = " \t\n\r\f\v";
    auto first = output.find_first_not_of(kBlank);
    if (first == std::string::npos) return {};
    output = output.substr(first, output.find_last_not_of(kBlank) - first + 1);
  }
  return output;
}

std::vector<std::string> runCommandLines(const std::string& command) {
  std::string output = runCommand(command, false);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    lines.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string ubootEnvGet(const std::string& name) {
  static constexpr std::string_view kPrefix = "value:[";
  for (const auto& line : runCommandLines("uenv get " + name)) {
    if (line.size() > kPrefix.size() && line.starts_with(kPrefix) && line.ends_with(']'))
      return line.substr(kPrefix.size(), line.size() - kPrefix.size() - 1);
  }
  return {};
}

std::vector<uint8_t> readFileBytes(const std::string& path, uint64_t offset, int64_t length) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  if (length < 0) {
    file.seekg(0, std::ios::end);
    auto size = static_cast<uint64_t>(file.tellg());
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
  text.erase(last == std::string::npos ? 0 : last + 1);
  return text;
}

std::string readKeyFromFile(const std::string& path, const std::string& key, const std::string& defaultValue) {
  std::string text = readFileTrimmed(path);
  auto at = text.find(key);
  if (at == std::string::npos) return defaultValue;
  auto start = at + key.size();
  auto end = text.find_first_of(" \n\r\t", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string osShortVersion() {
  static const std::string version = readKeyFromFile(kOsVersionFile, "SHORT_VERSION v", "0.0.0");
  return version;
}

}  // namespace velmora::quillwren
