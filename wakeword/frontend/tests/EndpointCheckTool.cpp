// wwe-endpoint-check: the endpointing pieces on raw little-endian files, so that
// endpoint_reference.py can hold them to utterances whose speech spans are known.
//
//   snr <mode> <periodMs> energies.i32 <current> <first> <last>
//       feeds the energies (1/1024 natural log units) frame by frame and prints
//       "rc snr-db signal-db noise-db spread" for frames [first, last] seen from `current`
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "wakeword/frontend/wwe_snr.h"

namespace {

template <typename T>
std::vector<T> readValues(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<T> v(bytes.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

int snr(char** a) {
  SnrEstimator* s = snrCreate(1, std::atoi(a[0]), static_cast<float>(std::atof(a[1])));
  if (s == nullptr) throw std::runtime_error("snrCreate failed");
  const std::vector<int32_t> energies = readValues<int32_t>(a[2]);
  const int current = std::atoi(a[3]);
  for (size_t n = 0; n < energies.size() && static_cast<int>(n) <= current; ++n) {
    snrUpdateFilters(s, static_cast<int>(n), static_cast<float>(energies[n]));
  }
  float value = 0;
  const int rc = snrCompute(s, current, std::atoi(a[4]), std::atoi(a[5]), &value);
  std::printf("%d %.4f", rc, value);
  for (int what : {SNR_VALUE_SIGNAL_DB, SNR_VALUE_NOISE_DB, SNR_VALUE_SPREAD}) {
    snrGetValue(s, what, &value);
    std::printf(" %.4f", value);
  }
  std::printf("\n");
  snrFree(s);
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 2) throw std::runtime_error("usage: wwe-endpoint-check snr ...");
  const std::string command = argv[1];
  char** a = argv + 2;
  auto need = [&](int n) {
    if (argc - 2 < n) throw std::runtime_error(command + " needs " + std::to_string(n) + " arguments");
  };
  if (command == "snr") {
    need(6);
    return snr(a);
  }
  throw std::runtime_error("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wwe-endpoint-check: %s\n", e.what());
    return 1;
  }
}
