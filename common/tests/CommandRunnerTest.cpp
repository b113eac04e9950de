// The daemon's shell commands hold none of its descriptors above the standard streams, whichever
// thread starts them and whatever other threads open meanwhile, close-on-exec or not.
#include "common/CommandRunner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace velmora::quillwren;

namespace {

// Prints "<number> <target>" for each descriptor above 2 the shell was started with. (The
// descriptor the glob reads the directory through is closed again before the test of each.)
constexpr const char* kListDescriptorsAbove2 =
    R"(for fd in /proc/$$/fd/*; do n=${fd##*/}; )"
    R"(if [ "$n" -gt 2 ] && [ -e "$fd" ]; then printf '%s ' "$n"; readlink "$fd"; fi; done)";

// Descriptors made the way Asio and plain calls make them, without close-on-exec, on threads of
// their own until destruction: connections opened and accepted on loopback, files and pipes.
// Each thread keeps its last few open and closes the older ones.
class DescriptorChurn {
 public:
  DescriptorChurn() {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 64) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    m_threads.emplace_back([this] { churn([this] { return accepted(); }); });
    m_threads.emplace_back([this, address] { churn([address] { return connected(address); }); });
    m_threads.emplace_back([this] { churn([] { return ::open("/dev/null", O_RDONLY); }); });
    m_threads.emplace_back([this] {
      churn([] {
        int ends[2];
        if (::pipe(ends) != 0) return -1;
        ::close(ends[0]);
        return ends[1];
      });
    });
  }
  ~DescriptorChurn() {
    m_stop = true;
    for (auto& thread : m_threads) thread.join();
    if (m_listener >= 0) ::close(m_listener);
  }
  bool running() const { return !m_threads.empty(); }

 private:
  void churn(const std::function<int()>& open) {
    std::deque<int> held;
    while (!m_stop) {
      const int fd = open();
      if (fd >= 0) held.push_back(fd);
      if (held.size() > 4) {
        ::close(held.front());
        held.pop_front();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int fd : held) ::close(fd);
  }
  int accepted() {
    pollfd ready{m_listener, POLLIN, 0};
    return ::poll(&ready, 1, 10) == 1 ? ::accept(m_listener, nullptr, nullptr) : -1;
  }
  static int connected(const sockaddr_in& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Reset on close, so that the churn leaves no ports waiting behind it.
    const linger reset{1, 0};
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }

  int m_listener = -1;
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

TEST(ShellCommandRunner, CommandsInheritNoDescriptorWhileOtherThreadsOpenThem) {
  DescriptorChurn churn;
  ASSERT_TRUE(churn.running());
  constexpr int kThreads = 2, kCommandsEach = 20;
  std::mutex mutex;
  std::vector<std::string> held;
  int failed = 0;
  std::vector<std::thread> starters;
  for (int t = 0; t < kThreads; ++t)
    starters.emplace_back([&] {
      ShellCommandRunner shell;
      for (int i = 0; i < kCommandsEach; ++i) {
        const CommandResult result = shell.run(kListDescriptorsAbove2);
        std::lock_guard lock(mutex);
        failed += result.exitStatus != 0;
        if (!result.output.empty()) held.push_back(result.output);
      }
    });
  for (auto& thread : starters) thread.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(held.size(), 0u) << "of " << kThreads * kCommandsEach << " commands, the first held:\n"
                             << (held.empty() ? "" : held.front());
}

TEST(ShellCommandRunner, ACommandThatCannotStartGivesNoStatusAndNoOutput) {
  // No descriptor is left for the output's pipe.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 3;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  const CommandResult result = ShellCommandRunner().run("echo never");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(result.exitStatus, -1);
  EXPECT_EQ(result.output, "");
}

}  // namespace
