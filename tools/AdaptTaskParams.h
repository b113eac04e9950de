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
//   adapt-within N MIN RATE IT  within-user training of the net: frames per class, classes with at
//                               most MIN frames dropped, learning rate (Q12), epochs
//   adapt-across N MIN RATE IT SILENCE   across training against the background: the same, and
//                               the share of the background that is silence from the user's own
//                               recordings (percent)
//   adapt-entry-offset X        added to the adapted search's entry scores (search units)
//   adapt-ignore <phone names>  phones whose states are not trained
//
// Every key but "check" is given at most once. Values are decimal 32-bit integers. Any adapt-*
// key makes the task carry adaptation parameters: the training below with those keys applied.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wakeword/adapt/library/wwe_adapt_records.h"

namespace tools::adapt {

// How enrollment trains a user's copy of the task's net (one "adapt/adaptParamsTrig2").
struct AdaptTraining {
  std::string ignore = ".pau";
  uint32_t within = 0, withinMin = 3;
  uint16_t withinRate = 410, withinIterations = 4;  // 0.1
  uint32_t across = 0, acrossMin = 3;
  uint16_t acrossRate = 410, acrossIterations = 4, silencePercent = 0;
  int16_t entryOffset = 0;
  // The garbage reference of a search compiled for the user's own phrase (UDT), as a grammar's
  // "garbage:" value: 1250 is ln(10^-5) x 12.5 a frame, about ln 0.006.
  uint16_t garbage = 1250;
};

// What enrollment trains when the task carries a background bank and says nothing else. Trained
// within the user alone, the net soon gives the phrase's phones to any speech (the enrollments
// hold no other class), so other voices' sentences come out as weak spots; across training
// against the bank and the user's own silence, at twice the epochs, teaches it the phrase of
// other speakers and silence as the other side of each class, and the adapted search enters the
// phrase about 94 log units (3000 / 32) lower, under the weak spots that remain. On the tests'
// keyword net and held-out espeak-ng voices this keeps other voices' sentences unspotted and
// spots fast and noisy takes the task's own model misses.
AdaptTraining bankTraining();
// What enrollment trains by default: bankTraining() for a task with a bank, else within the user
// alone (20 frames a class).
AdaptTraining defaultTraining(bool hasBank);

// The stored record of `training`; its texts and lists point into `training` and `cleanSet`,
// which must outlive it.
AdaptParamsTrig adaptParamsOf(const AdaptTraining& training, int32_t* cleanSet);

struct TaskParams {
  uint16_t objectVersion = 0;
  uint16_t svMethod = 0;
  std::vector<int32_t> search, phonerec, enroll;
  std::vector<int32_t> checkNumerators, checkDenominators;
  uint16_t quality = 0;
  std::string vowels, repetitionPhones, pauses, text4;
  std::vector<int32_t> noiseLevelsDb;
  std::optional<AdaptTraining> training;  // set by any adapt-* key
};

// The parameters of `text`; nullopt with "<source>:<line>: <reason>" in `error` for the first
// malformed line (an unknown key, a bad or out-of-range number, a wrong count, a repeated key).
std::optional<TaskParams> parseTaskParams(const std::string& text, const std::string& source, std::string* error);

}  // namespace tools::adapt
