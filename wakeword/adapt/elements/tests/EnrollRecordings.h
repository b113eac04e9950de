#pragma once
// Recordings for enrollment tests: a copy made quiet by sox, a noisy copy, and the "energy-min" value that a
// task's quick check finds in a recording (the tests set that check's threshold between a
// normal and a quiet recording).

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/testing/TestSupport.h"
#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/library/wwe_adapt_api.h"
#include "wakeword/adapt/trig/wwe_adapt_checks.h"

namespace adapt_enroll_testing {

// The 16 kHz recording at `volume` through sox; empty when sox is missing or fails.
inline std::vector<int16_t> soxVolume(const std::vector<int16_t>& samples, double volume) {
  velmora::quillwren::testing::TempDir dir;
  dir.write("in.raw", std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2));
  const std::string format = "-t raw -r 16000 -e signed -b 16 -c 1 ";
  const std::string command = "sox -R " + format + dir.file("in.raw") + " " + format + dir.file("out.raw") +
                              " vol " + std::to_string(volume) + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(dir.file("out.raw"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// The recording with white noise `snrDb` below its mean power (a fixed seed: the same noise in
// every run).
inline std::vector<int16_t> withNoise(const std::vector<int16_t>& samples, double snrDb, unsigned seed = 11) {
  double power = 0;
  for (int16_t v : samples) power += static_cast<double>(v) * v;
  power /= std::max<size_t>(samples.size(), 1);
  const double deviation = std::sqrt(power / std::pow(10.0, snrDb / 10.0));
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, deviation);
  std::vector<int16_t> out(samples.size());
  for (size_t k = 0; k < samples.size(); ++k) {
    out[k] = static_cast<int16_t>(std::clamp(std::lround(samples[k] + noise(random)), -32768L, 32767L));
  }
  return out;
}

// The energy-min value of one 16 kHz recording's quick check on the task data (NaN on failure).
inline double energyMin(const AdaptTaskData& taskData, std::vector<int16_t>& samples) {
  AdaptObject* adapt = nullptr;
  if (Adapt_create(&adapt) != 0) return NAN;
  adapt->verbosity = 0;
  double value = NAN;
  AdaptCheckResult* check = nullptr;
  if (Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, "t", &taskData) == 0 &&
      Adapt_enrollmentQuickCheck(adapt, "t", samples.data(), static_cast<uint32_t>(samples.size()), 16000, 0,
                                 &check) == 0 &&
      check != nullptr && check->check->enrollmentCount > 0) {
    const AdaptCheckField& f = check->check->enrollments[0].checks[ADAPT_CHECK_ENERGY_MIN];
    value = static_cast<double>(f.value) / f.denominator;
  }
  adaptCheckResultFree(adapt, check);
  Adapt_destroy(adapt);
  return value;
}

// Check thresholds (numerator / denominator per check) that every recording passes but
// energy-min, whose threshold lies half-way between a normal and a quiet recording.
inline void passAllButEnergy(double loud, double quiet, std::vector<int32_t>* numerators,
                             std::vector<int32_t>* denominators) {
  constexpr int32_t kLow = -1000000, kHigh = 1000000;
  *numerators = {kLow, kLow, kLow, kLow, kLow, kHigh, kLow, kHigh, kLow, kHigh, kHigh, kLow};
  denominators->assign(numerators->size(), 1);
  (*numerators)[ADAPT_CHECK_ENERGY_MIN] = static_cast<int32_t>(std::floor((loud + quiet) / 2 * 100));
  (*denominators)[ADAPT_CHECK_ENERGY_MIN] = 100;
}

}  // namespace adapt_enroll_testing
