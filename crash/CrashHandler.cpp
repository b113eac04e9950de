/*
 * Writes a text dump of the process when it receives a fatal signal, or when asked to.
 * installCrashHandler prepares the directory, fixes the dump's file name and stores the callback
 * in globals before it registers the handler, because the handler may not allocate memory. Both
 * the handler and writeDumpNow go through writeDump, which uses small helpers that format numbers
 * on the stack and send them straight to the file descriptor. After a crash dump the signal is
 * raised again with its default action, so the process still ends as a crash.
 */
#include "crash/CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/Log.h"
#include "common/ThreadSetup.h"
#include "common/Uuid.h"

namespace velmora::quillwren::crash {
namespace {

constexpr int kHandledSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kMaxPath = 4096;

// Everything the signal handler needs is prepared beforehand: it may not allocate.
char g_dumpPath[kMaxPath];
std::string g_dumpDirectory;  // for dumps on request, which run outside a signal handler
DumpCallback g_callback = nullptr;
std::atomic<bool> g_handling{false};

// Async-signal-safe output helpers.
void writeBytes(int fd, const char* data, size_t length) {
  // write() may take only part of the data, so the rest is sent again; an interrupted call is
  // repeated and another failure ends the output quietly.
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    length -= static_cast<size_t>(n);
  }
}

void writeText(int fd, const char* text) { writeBytes(fd, text, std::strlen(text)); }

void writeHex(int fd, unsigned long long value) {
  // Two characters of prefix, 16 digits and the terminator make 19. The highest four bits come
  // first, so 0x1f is written with 14 leading zeros.
  char digits[19] = "0x";
  for (int i = 0; i < 16; ++i) digits[2 + i] = "0123456789abcdef"[(value >> (60 - 4 * i)) & 0xF];
  digits[18] = '\0';
  writeText(fd, digits);
}

void writeDecimal(int fd, long long value) {
  char digits[24];
  char* end = digits + sizeof digits - 1;
  *end = '\0';
  char* p = end;
  bool negative = value < 0;
  // Negating as unsigned also works for the smallest long long, whose positive counterpart does
  // not fit the signed type.
  unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  if (negative) *--p = '-';
  writeText(fd, p);
}

void writeRegisters(int fd, const ucontext_t* context) {
  if (!context) return;
  writeText(fd, "registers:\n");
#if defined(__x86_64__)
  // The order is that of the gregs indices on x86-64 Linux, from REG_R8 at 0 to REG_RIP at 16; the
  // loop relies on it.
  static constexpr const char* kNames[] = {"r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rdi",
                                           "rsi", "rbp", "rbx", "rdx", "rax", "rcx", "rsp", "rip"};
  for (int i = 0; i < 17; ++i) {
    writeText(fd, "  ");
    writeText(fd, kNames[i]);
    writeText(fd, " = ");
    writeHex(fd, static_cast<unsigned long long>(context->uc_mcontext.gregs[i]));
    writeText(fd, "\n");
  }
#elif defined(__aarch64__)
  for (int i = 0; i < 31; ++i) {
    writeText(fd, "  x");
    writeDecimal(fd, i);
    writeText(fd, " = ");
    writeHex(fd, context->uc_mcontext.regs[i]);
    writeText(fd, "\n");
  }
  writeText(fd, "  sp = ");
  writeHex(fd, context->uc_mcontext.sp);
  writeText(fd, "\n  pc = ");
  writeHex(fd, context->uc_mcontext.pc);
  writeText(fd, "\n");
#elif defined(__arm__)
  // The sixteen core registers follow one another in the context from arm_r0 on, so r13 is the
  // stack pointer and r15 the program counter.
  const unsigned long* regs = &context->uc_mcontext.arm_r0;
  for (int i = 0; i < 16; ++i) {
    writeText(fd, "  r");
    writeDecimal(fd, i);
    writeText(fd, " = ");
    writeHex(fd, regs[i]);
    writeText(fd, "\n");
  }
#endif
}

void copyFile(int fd, const char* path) {
  int source = ::open(path, O_RDONLY | O_CLOEXEC);
  if (source < 0) return;
  char buffer[4096];
  for (ssize_t n; (n = ::read(source, buffer, sizeof buffer)) > 0;) writeBytes(fd, buffer, static_cast<size_t>(n));
  ::close(source);
}

bool writeDump(const char* path, int signal, const siginfo_t* info, const ucontext_t* context) {
  // O_EXCL and O_NOFOLLOW make this a new file: an existing file or link of that name fails the
  // dump instead of being written through.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  writeText(fd, "signal: ");
  writeDecimal(fd, signal);
  writeText(fd, " (");
  // sigabbrev_np gives null for a number it does not know, hence the question mark; 0 marks a dump
  // made without a signal.
  writeText(fd, signal == 0 ? "on request" : sigabbrev_np(signal) ? sigabbrev_np(signal) : "?");
  writeText(fd, ")\ncode: ");
  writeDecimal(fd, info ? info->si_code : 0);
  writeText(fd, "\nfault address: ");
  writeHex(fd, info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
  writeText(fd, "\npid: ");
  writeDecimal(fd, ::getpid());
  writeText(fd, "\n");
  writeRegisters(fd, context);
  writeText(fd, "backtrace:\n");
  void* frames[64];
  int depth = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, depth, fd);
  writeText(fd, "maps:\n");
  copyFile(fd, "/proc/self/maps");
  ::close(fd);
  return true;
}

void handleSignal(int signal, siginfo_t* info, void* context) {
  // One dump per process: a second crashing thread waits for the first to finish.
  if (g_handling.exchange(true)) {
    for (;;) ::pause();
  }
  bool succeeded = writeDump(g_dumpPath, signal, info, static_cast<const ucontext_t*>(context));
  if (g_callback) g_callback(g_dumpPath, succeeded);
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  ::sigaction(signal, &defaultAction, nullptr);
  // Delivered with the default action once the handler returns (a hardware fault simply
  // happens again).
  ::raise(signal);
}

bool checkOwnDirectory(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    LOGE("Crash directory %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) {
    LOGE("Crash directory %s is not a plain directory, refusing it", path.c_str());
    return false;
  }
  if (info.st_uid != ::geteuid()) {
    LOGE("Crash directory %s is owned by uid %u, refusing it", path.c_str(), static_cast<unsigned>(info.st_uid));
    return false;
  }
  return true;
}

}  // namespace

std::string dumpBaseDirectory() {
  const char* override = std::getenv(kCrashDirectoryOverride);
  return override && *override ? override : kCrashDirectory;
}

std::string dumpDirectoryFor(const std::string& version) { return dumpBaseDirectory() + "/" + version; }

bool prepareDumpDirectory(const std::string& base, const std::string& directory) {
  if (directory.compare(0, base.size(), base) != 0) return false;
  // Each level from base down, created with 0700 and checked when it already exists.
  size_t end = base.size();
  // For base /tmp/crashes and directory /tmp/crashes/1.2 the loop handles /tmp/crashes, then
  // /tmp/crashes/1.2. Directories above base are not created, so a missing one fails the first
  // mkdir.
  for (;;) {
    std::string level = directory.substr(0, end);
    if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
      LOGE("Cannot create crash directory %s: %s", level.c_str(), std::strerror(errno));
      return false;
    }
    // EEXIST passes the mkdir step whatever kind of entry is there, so type and owner are checked
    // here before going deeper.
    if (!checkOwnDirectory(level)) return false;
    if (end >= directory.size()) return true;
    end = directory.find('/', end + 1);
    if (end == std::string::npos) end = directory.size();
  }
}

bool installCrashHandler(const std::string& dumpDirectory, DumpCallback callback) {
  // The last part is the version level and what precedes it is the base, so at most these two
  // levels are created.
  std::string base = dumpDirectory.substr(0, dumpDirectory.rfind('/'));
  if (!prepareDumpDirectory(base, dumpDirectory)) {
    LOGW("Crash handler not installed");
    return false;
  }
  std::string path = dumpDirectory + "/" + generateUuid() + ".dmp";
  if (path.size() >= kMaxPath) return false;
  std::memcpy(g_dumpPath, path.c_str(), path.size() + 1);
  g_dumpDirectory = dumpDirectory;
  g_callback = callback;

  // backtrace() loads its unwinder on first use, which allocates: do it now.
  void* warmUp[1];
  ::backtrace(warmUp, 1);
  prepareThreadForCrashHandling();

  struct sigaction action {};
  action.sa_sigaction = handleSignal;
  // SA_ONSTACK runs the handler on the thread's alternate signal stack where one is set up, so a
  // stack overflow can still be dumped.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kHandledSignals) ::sigaction(signal, &action, nullptr);
  return true;
}

bool writeDumpNow() {
  if (g_dumpDirectory.empty()) {
    LOGW("No crash handler installed: no dump written");
    return false;
  }
  ucontext_t context{};
  ::getcontext(&context);
  // A fresh name leaves the path reserved for a real crash unused, which O_EXCL needs, and lets
  // this be called repeatedly.
  const std::string path = g_dumpDirectory + "/" + generateUuid() + ".dmp";
  const bool succeeded = writeDump(path.c_str(), 0, nullptr, &context);
  if (g_callback) g_callback(path.c_str(), succeeded);
  return succeeded;
}

bool onMinidumpWritten(const char* dumpPath, bool succeeded) {
  // Uses write() through writeText rather than stdio, since as a dump callback this runs inside
  // the signal handler.
  writeText(STDOUT_FILENO, "Dump path: ");
  writeText(STDOUT_FILENO, dumpPath);
  writeText(STDOUT_FILENO, "\n");
  return succeeded;
}

}  // namespace velmora::quillwren::crash
