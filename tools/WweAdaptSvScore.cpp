// wwe-adapt sv-score: enrolls a user from WAV recordings into a TRIG task with speaker-net
// parameters, trains the speaker net and prints the user's speaker score (1/1024; -1024 when
// too few frames decide) of each test recording, one "<file> <score>" line each. The test
// recordings go through the enrollment pipeline too, so they are scored over the frames of
// their phrase.
//
//   sv-score TASK.rec --user NAME --enroll WAV [--enroll WAV ...] [--threshold T] [--fraction X]
//            [--no-background] WAV...
//
// --no-background trains the speaker net without the parameters' background vectors (on the
// user's frames alone), to show what the background gives.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/AdaptSubcommand.h"
#include "tools/AdaptUserSession.h"
#include "wakeword/adapt/model/wwe_adapt_amadapt.h"
#include "wakeword/adapt/trig/wwe_adapt_enroll.h"
#include "wakeword/adapt/recog/wwe_adapt_nnsv.h"
#include "wakeword/core/wwe_runtime.h"

int runSvScore(int argc, char** argv);

namespace wwe_adapt_sv_score {
namespace {

struct Options {
  std::string task, user;
  std::vector<std::string> enroll, tests;
  int32_t threshold = 0;
  float fraction = -1;
  bool noBackground = false;
};

// The speaker score of one recording: its clean features over the phrase frames.
int16_t score(tools::adapt::UserSession& session, const std::string& path, int32_t threshold) {
  AdaptTriggerEnrollData entry{};
  session.addRecording(path, &entry);
  uint32_t begin = 0, end = 0;
  int16_t result = NNSV_NO_SCORE;
  if (getBegAndEndFrame(session.adapt(), &entry, &begin, &end) == 0 && entry.featureSetCount > 0) {
    const AdaptTriggerFeat& clean = entry.featureSets[0];
    std::vector<int16_t*> rows(clean.frameCount);
    for (uint32_t f = 0; f < clean.frameCount; ++f) rows[f] = clean.values + static_cast<size_t>(f) * clean.dimension;
    end = std::min(end, clean.frameCount);
    result = nnsvScore(session.user().nnsv, rows.data(), static_cast<int32_t>(begin), static_cast<int32_t>(end),
                       threshold);
  }
  enrollDataFree(session.adapt(), &entry);
  return result;
}

int run(const Options& o) {
  tools::adapt::UserSession session(o.task, o.user);
  if (session.task()->nnsvCount == 0) throw std::runtime_error("the task has no speaker-net parameters");
  if (o.noBackground)
    for (uint16_t k = 0; k < session.task()->nnsvCount; ++k) session.task()->nnsv[k].backgroundCount = 0;
  session.enroll(o.enroll);
  const int code =
      acousticModelAdapt(session.adapt(), session.taskIndex(), session.userIndex(), ADAPT_AM_SPEAKER_ONLY, o.fraction);
  if (code != 0) throw std::runtime_error(session.failure("speaker-net training", code));
  if (session.user().nnsv == nullptr) throw std::runtime_error("the user got no speaker net");
  for (const std::string& path : o.tests) std::printf("%s %d\n", path.c_str(), static_cast<int>(score(session, path, o.threshold)));
  return 0;
}

}  // namespace
}  // namespace wwe_adapt_sv_score

int runSvScore(int argc, char** argv) {
  CLI::App app{"Train a user's speaker net from WAV files and score recordings with it", "wwe-adapt sv-score"};
  wwe_adapt_sv_score::Options o;
  app.add_option("task", o.task, "TRIG task data record with speaker-net parameters")->required();
  app.add_option("--user", o.user, "User name")->required();
  app.add_option("--enroll", o.enroll, "Enrollment recording (WAV), repeatable")->required();
  app.add_option("--threshold", o.threshold, "Margin a frame must pass, 1/1024")->check(CLI::Range(0, 1024));
  app.add_option("--fraction", o.fraction, "Share of the speaker-net epochs (0-1)");
  app.add_flag("--no-background", o.noBackground, "Train the speaker net without background vectors");
  app.add_option("wavs", o.tests, "Recordings to score (WAV)")->required();
  return tools::adapt::runSubcommand(app, argc, argv, "sv-score", [&] { return wwe_adapt_sv_score::run(o); });
}
