#pragma once
// The parameter file of `wwe-adapt taskgen`: the lists and thresholds of a trigger task, one
// entry a line, "<key> <values...>", '#' to the end of a line a comment:
//
//   object-version 900          task object version (0-65535)
//   sv-method 0                 speaker-verification method (0-65535)
//   search s0 s1 ...            search parameters: short and long penalty (1/32 log units),
//                               absolute beam (x 32), word delay (ms), ...
//   phonerec p0 .. p4           phoneme recognition: beam 10^(p0/512), short and long penalty,
//                               garbage, duration weight
//   enroll e0 e1 ...            the enrollment parameter list
//   check A B                   one check threshold (numerator, denominator); a line per check
//   quality Q                   phrase-quality threshold, Q12 (0-65535)
//   vowels | repetition-phones | pauses | text4 <phone names>   the four phone lists
//   noise-levels L ...          the levels every noise wave is mixed at, dB
//
// Every key but "check" is given at most once. Values are decimal 32-bit integers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tools::adapt {

struct TaskParams {
  uint16_t objectVersion = 0;
  uint16_t svMethod = 0;
  std::vector<int32_t> search, phonerec, enroll;
  std::vector<int32_t> checkNumerators, checkDenominators;
  uint16_t quality = 0;
  std::string vowels, repetitionPhones, pauses, text4;
  std::vector<int32_t> noiseLevelsDb;
};

// The parameters of `text`; nullopt with "<source>:<line>: <reason>" in `error` for the first
// malformed line (an unknown key, a bad or out-of-range number, a wrong count, a repeated key).
std::optional<TaskParams> parseTaskParams(const std::string& text, const std::string& source, std::string* error);

}  // namespace tools::adapt
