// partition of a 1 GiB image into the simulated device on a RAM-backed directory (/dev/shm):
// the Linux build and, when its mingw tree has been built (ctest update_windows), update.exe
// under wine, beside cp of the same file in the same run. Reports MB/s and the progress lines
// printed (at most 100). The real ceiling is USB 2.0 bulk, about 40 MB/s.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

// Times whole child processes: each pass starts a copy or update command through run() and waits
// for it, and any status but 0 marks the benchmark as failed. device_dir() builds the shared work
// directory and source image on first use, before the caller's timed loop, and has it removed at
// exit. Both partition benchmarks share one loop and differ in command prefix and environment.
// Console text goes to a file, which is scanned for progress after the loop.
extern char** environ;

namespace {

constexpr uint64_t kImageSize = 1ull << 30;

std::string g_dir;

// Returns the raw wait status, not the exit code: exit code 1 normally arrives as 256, and a
// failed spawn leaves -1. posix_spawn does not search PATH, so command[0] must be a path.
int run(const std::vector<std::string>& command, const std::string& out, const std::vector<std::string>& extra_env) {
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  // The extra variables come before the inherited ones, so a child that takes the first match, as
  // glibc's getenv does, sees the extra value when a name occurs twice.
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete; a later emplace_back could move the strings
  // and leave envp dangling.
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return status;
}

const std::string& device_dir() {
  if (!g_dir.empty()) return g_dir;
  g_dir = "/dev/shm/qw-update-bench-" + std::to_string(getpid());
  mkdir(g_dir.c_str(), 0755);
  std::ofstream(g_dir + "/devices") << "burning usb-1\n";
  std::vector<char> block(1 << 20);
  std::mt19937 random(54);
  for (char& c : block) c = static_cast<char>(random());
  std::ofstream image(g_dir + "/image", std::ios::binary);
  // One random 1 MiB block is written 1024 times to reach 1 GiB; the fixed seed gives the same
  // image in each run.
  for (uint64_t done = 0; done < kImageSize; done += block.size()) image.write(block.data(), static_cast<std::streamsize>(block.size()));
  // Registered after the global g_dir was constructed, so this handler runs before that string is
  // destroyed.
  std::atexit([] { std::system(("rm -rf " + g_dir).c_str()); });
  return g_dir;
}

// Progress lines are "[ pp%/ mmmmMB]\r"; the console's own line ends differ under wine.
int count_progress_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  int lines = 0;
  for (char c; in.get(c);) lines += c == '[' ? 1 : 0;
  return lines;
}

void report(benchmark::State& state, int progress_lines) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
  // Decimal megabytes: one image is about 1073.7 MB, so three passes in 6 s report about 537 MB/s.
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(kImageSize) / 1e6 * static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
  state.counters["progress_lines"] = progress_lines;
}

void BM_CopyAnchor(benchmark::State& state) {
  const std::string& dir = device_dir();
  for (auto _ : state) {
    if (run({"/bin/cp", dir + "/image", dir + "/copy"}, dir + "/cp.out", {}) != 0) state.SkipWithError("cp failed");
    unlink((dir + "/copy").c_str());
  }
  report(state, 0);
}

void partition(benchmark::State& state, std::vector<std::string> command, const std::vector<std::string>& env) {
  const std::string& dir = device_dir();
  command.insert(command.end(), {"partition", "data", dir + "/image", "normal"});
  const std::string console = dir + "/console.out";
  for (auto _ : state) {
    if (run(command, console, env) != 0) state.SkipWithError("partition failed");
    state.PauseTiming();
    unlink((dir + "/received/store-data").c_str());
    unlink((dir + "/trace.jsonl").c_str());
    state.ResumeTiming();
  }
  // run() truncates the console file at each start, so this counts the last pass only, not the sum
  // of three.
  report(state, count_progress_lines(console));
}

void BM_PartitionNative(benchmark::State& state) {
  partition(state, {QW_UPDATE_TOOL}, {"QW_UPDATE_SIM=" + device_dir()});
}

void BM_PartitionWine(benchmark::State& state) {
  const char* tree = std::getenv("QW_UPDATE_WINDOWS_TREE");
  // The environment variable, when set, overrides the path compiled in under the same name.
  const std::string windows = tree != nullptr ? tree : QW_UPDATE_WINDOWS_TREE;
  if (access((windows + "/bin/update.exe").c_str(), R_OK) != 0) {
    state.SkipWithError(("no update.exe in " + windows + "/bin (run ctest -R update_windows in the test tree)").c_str());
    return;
  }
  partition(state, {QW_UPDATE_WINE_RUN, windows + "/bin/update.exe"},
            {"QW_UPDATE_SIM=Z:" + device_dir(), "WINEPREFIX=" + windows + "/wineprefix"});
}

// The work happens in child processes, so wall time is used; this process's own CPU time would
// barely register it.
BENCHMARK(BM_CopyAnchor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PartitionNative)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PartitionWine)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
