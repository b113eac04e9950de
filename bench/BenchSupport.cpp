/*
 * Backs the benchmarks' temporary files, socket reads and shell commands; a failed directory or
 * command aborts the program, while a failed read is left to the caller.
 */
#include "bench/BenchSupport.h"

#include <stdlib.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>

namespace velmora::quillwren::bench {
namespace {
struct Scratch {
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qw-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    // mkdtemp has by now replaced the X characters in place, so pattern holds the real name.
    path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};
}  // namespace

const std::string& scratchDirectory() {
  static Scratch scratch;
  return scratch.path;
}

bool recvExactly(int fd, uint8_t* data, size_t size) {
  for (size_t done = 0; done < size;) {
    ssize_t n = ::recv(fd, data + done, size - done, 0);
    // recv gives 0 once the peer has closed, so stopping only on negatives would loop forever.
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

void runOrDie(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "benchmark command failed: %s\n", command.c_str());
    std::abort();
  }
}

}  // namespace velmora::quillwren::bench
