// wwe-adapt spot-compare: held-out recordings through two spotting models made from one
// spotting template: the base model (the task's own output model) and the adapted one (the
// models of the users of a users file, or of --user alone), both loaded into the template by the
// engine's adapted-model loader; each recording is then run through each model by the session
// interface.
//
//   spot-compare TEMPLATE --task DATA --users USERS [--user NAME] [--threshold X]
//                [--mode 0|1|2] [--bin PATH] [--input NAME] [--callback PATH] [--pad-ms N]
//                [--save-base FILE] [--save-adapted FILE] WAV ...
//
// The template is a saved spotting model whose bin (--bin, the top level by default) holds the
// elements and settings the loader writes ("net", "search", ...; --mode as the loader takes it:
// 1 leaves the feature extractor alone, so a filter bank there must be the task's). Its input
// channel is --input; its result callback element is --callback, whose "callback" handler the
// template publishes as "^spot".
//
// A task without a search of its own (UDT: each user's phrase is its own search) has no base
// model: every base score is "-".
//
// A recording's score under a model is the best recognition score (log units) of the phrases
// spotted in it, whatever their label (an adapted user's phrase is labelled "<user>/<task id>");
// "-" when nothing is spotted. A recording counts as spotted when that score reaches
// --threshold. Printed:
//   "utterance <file>: base <score|-> adapted <score|->"   one line per recording
//   "base: <k> of <n> spotted at threshold <x>"            and the same for "adapted"
//   "adapted higher: <m> of <n>"                           recordings the adapted model scores
//                                                          above the base (or spots alone)

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/AdaptEnrollSession.h"
#include "tools/AdaptRecordFile.h"
#include "tools/AdaptSubcommand.h"
#include "tools/AdaptTaskSet.h"
#include "tools/EngineHeld.h"
#include "tools/FileBytes.h"
#include "wakeword/adapt/elements/wwe_adapt_elements.h"
#include "wakeword/adapt/library/wwe_adapt_api.h"
#include "wakeword/adapt/trig/wwe_adapt_model.h"
#include "wakeword/adapt/library/wwe_adapt_records.h"
#include "wakeword/core/glue/wwe_adapt_glue.h"
#include "wakeword/core/wwe.h"
#include "wakeword/core/wwe_dataflow.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/search/wwe_search.h"

int runSpotCompare(int argc, char** argv);

namespace wwe_adapt_spot_compare {
namespace {

using tools::Held;

constexpr const char* kTask = "task";

struct Options {
  std::string templatePath, taskData, users, user, bin, input = "in", callback = "cb", saveBase, saveAdapted;
  std::vector<std::string> wavs;
  double threshold = 0;
  int mode = 1;
  int padMs = 500;
};

std::string drain(ByteStream* stream) {
  std::string bytes;
  char piece[4096];
  for (size_t n; (n = wweStreamRead(stream, piece, 1, sizeof piece)) > 0;) bytes.append(piece, n);
  return bytes;
}

// The loader leaves a filter-bank extractor in place (it writes only cepstral and PMVDR
// configurations): a template whose filter bank differs from the task's would feed the nets
// features they were never trained on, so it is refused.
void checkFilterBank(DataFlow* bin, const tools::adapt::TaskSet& set) {
  AdaptModel* got = nullptr;
  const int code = Adapt_modelGet(set.adapt(), kTask, nullptr, &got);
  tools::adapt::ModelHolder model(got);
  set.check(code, "the task's model");
  const AdaptFeatureObC* config = model->model->featureConfigCount > 0 ? model->model->featureConfig : nullptr;
  if (config == nullptr || config->fbankCount == 0 || config->fbank == nullptr) return;
  CntrObject* object = nullptr;
  if (dfGetObject(bin, "fex.config", &object) != 0 || object == nullptr) {
    dfClearRC(bin);
    throw std::runtime_error("the template has no feature extractor configuration (\"fex.config\")");
  }
  if (tools::adapt::packRecord(Cntr_DefName(object->def), object->data) !=
      tools::adapt::packRecord("fbank/iconstant2", config->fbank))
    throw std::runtime_error("the template's feature extractor configuration is not the task's filter bank");
}

// Whether the task's own model holds a search (a UDT task's does not).
bool taskSpots(const tools::adapt::TaskSet& set) {
  AdaptModel* got = nullptr;
  const int code = Adapt_modelGet(set.adapt(), kTask, nullptr, &got);
  tools::adapt::ModelHolder model(got);
  set.check(code, "the task's model");
  return model->model->searchCount > 0;
}

// The template with the models of `set`'s task loaded into its bin, saved as a model stream.
std::string loadedModel(const std::string& templateBytes, const tools::adapt::TaskSet& set, const Options& o) {
  if (wweFrontendInstall() != 0 || wweSearchInstall() != 0 || wweAdaptElementsInstall() != 0 || dfRegisterAll() != 0)
    throw std::runtime_error("cannot register the element types");
  DataFlow* created = nullptr;
  if (dfElementNew(nullptr, "dataflow-bin", "task", &created) != 0) throw std::runtime_error("cannot create a bin");
  Held<DataFlow> task(created);
  std::string bytes = templateBytes;
  Held<ByteStream> in(wweStreamFromMemory(bytes.data(), bytes.size(), 0));
  if (dfLoad(task.p, in.p) != 0) throw std::runtime_error(o.templatePath + ": " + dfErrorDetail(task.p));
  DataFlow* bin = task.p;
  if (!o.bin.empty() && dfFind(task.p, o.bin.c_str(), &bin) != 0)
    throw std::runtime_error(o.templatePath + ": no bin " + o.bin);
  const char* tasks[] = {kTask};
  if (dfLoadAdaptedModel(task.p, bin, set.adapt(), 1, tasks, o.mode) != 0)
    throw std::runtime_error("loading the model into the template: " + std::string(dfErrorDetail(task.p)));
  checkFilterBank(bin, set);
  Held<ByteStream> out(wweStreamFromBuffer(1 << 16, size_t{1} << 30));
  if (dfSave(task.p, DF_SAVE_MODEL, out.p) != 0) throw std::runtime_error(std::string("saving: ") + dfErrorDetail(task.p));
  return drain(out.p);
}

struct Collected {
  std::string key;  // "<callback>.", the prefix of the result settings
  std::optional<double> best;
};

WweRC onSpot(WweSession session, const char*, void* data) {
  auto* c = static_cast<Collected*>(data);
  double score = NAN;
  if (wweGetDouble(session, (c->key + "recog-score").c_str(), &score) != WWE_RC_OK) wweClearRC(session);
  if (std::isnan(score)) return WWE_RC_OK;
  if (!c->best || score > *c->best) c->best = score;
  return WWE_RC_OK;
}

// The best score of the phrases `model` spots in `samples` (followed by the padding).
std::optional<double> spot(const std::string& model, const std::vector<int16_t>& samples, const Options& o) {
  WweSession session = nullptr;
  if (wweNew(&session, WWE_VERSION) != WWE_RC_OK) {
    wweRelease(session);
    throw std::runtime_error("cannot create a session");
  }
  struct Releaser {
    WweSession s;
    ~Releaser() { wweRelease(s); }
  } releaser{session};
  std::string bytes = model;
  std::string audio(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(int16_t));
  Collected collected{o.callback + ".", std::nullopt};
  const std::string input = "->" + o.input;
  if (wweLoad(session, wweStreamFromMemory(bytes.data(), bytes.size(), 0)) != WWE_RC_OK ||
      wweSetStream(session, input.c_str(), wweStreamFromMemory(audio.data(), audio.size(), 0)) != WWE_RC_OK ||
      wweSetHandler(session, "^spot", wweCallback(onSpot, nullptr, &collected)) != WWE_RC_OK)
    throw std::runtime_error(wweErrorDetail(session));
  const WweRC rc = wweRun(session);
  if (rc != WWE_RC_OK && rc != WWE_RC_END_OF_INPUT) throw std::runtime_error(wweErrorDetail(session));
  return collected.best;
}

// Removes every user of the task but `user`, which must be there.
void keepOnly(const tools::adapt::TaskSet& set, const std::string& user) {
  bool found = false;
  for (const tools::adapt::UserEntry& entry : tools::adapt::listUsers(set.adapt(), kTask)) {
    if (entry.name == user) {
      found = true;
    } else {
      set.check(Adapt_userDestroy(set.adapt(), kTask, entry.name.c_str()), "removing \"" + entry.name + "\"");
    }
  }
  if (!found) throw std::runtime_error("the users file holds no user \"" + user + "\"");
}

std::string shown(const std::optional<double>& score) {
  if (!score) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", *score);
  return text;
}

int run(const Options& o) {
  const std::string templateBytes = tools::readFile(o.templatePath);
  std::string base, adapted;
  {
    tools::adapt::TaskSet set;
    set.addTask(kTask, o.taskData);
    if (taskSpots(set)) base = loadedModel(templateBytes, set, o);
    tools::adapt::loadUsers(set.adapt(), kTask, o.users);
    if (!o.user.empty()) keepOnly(set, o.user);
    adapted = loadedModel(templateBytes, set, o);
  }
  if (!o.saveBase.empty() && !base.empty()) tools::writeFile(o.saveBase, base);
  if (!o.saveAdapted.empty()) tools::writeFile(o.saveAdapted, adapted);

  int baseSpotted = 0, adaptedSpotted = 0, higher = 0;
  for (const std::string& path : o.wavs) {
    tools::adapt::Recording recording = tools::adapt::readRecording(path);
    if (recording.rate != 16000) throw std::runtime_error(path + ": the spotting models take 16 kHz recordings");
    recording.samples.resize(recording.samples.size() + static_cast<size_t>(o.padMs) * 16, 0);
    const std::optional<double> b = base.empty() ? std::nullopt : spot(base, recording.samples, o);
    const std::optional<double> a = spot(adapted, recording.samples, o);
    baseSpotted += b && *b >= o.threshold;
    adaptedSpotted += a && *a >= o.threshold;
    higher += a && (!b || *a > *b);
    std::printf("utterance %s: base %s adapted %s\n", path.c_str(), shown(b).c_str(), shown(a).c_str());
  }
  const size_t n = o.wavs.size();
  std::printf("base: %d of %zu spotted at threshold %.2f\n", baseSpotted, n, o.threshold);
  std::printf("adapted: %d of %zu spotted at threshold %.2f\n", adaptedSpotted, n, o.threshold);
  std::printf("adapted higher: %d of %zu\n", higher, n);
  return 0;
}

}  // namespace
}  // namespace wwe_adapt_spot_compare

int runSpotCompare(int argc, char** argv) {
  CLI::App app{"Held-out recordings through the base and the adapted spotting model: both tallies and the paired scores",
               "wwe-adapt spot-compare"};
  wwe_adapt_spot_compare::Options o;
  app.add_option("template", o.templatePath, "Spotting model to load the models into")->required();
  app.add_option("--task", o.taskData, "TRIG task data (adapt/taskDataTrig11)")->required();
  app.add_option("--users", o.users, "Users file of the adapted model (adapt/adaptUser6)")->required();
  app.add_option("--user", o.user, "The user of the adapted model (default: every user of the file)");
  app.add_option("--threshold", o.threshold, "Score (log units) a spotted recording must reach");
  app.add_option("--mode", o.mode, "What the loader writes: 0 all, 1 not the front end, 2 nor the speaker settings")
      ->check(CLI::Range(0, 2));
  app.add_option("--bin", o.bin, "The template's spotting bin (default: its top level)");
  app.add_option("--input", o.input, "The template's audio channel");
  app.add_option("--callback", o.callback, "The template's result callback element");
  app.add_option("--pad-ms", o.padMs, "Silence after each recording, ms")->check(CLI::Range(0, 10000));
  app.add_option("--save-base", o.saveBase, "Write the base spotting model");
  app.add_option("--save-adapted", o.saveAdapted, "Write the adapted spotting model");
  app.add_option("wavs", o.wavs, "Held-out recordings (mono WAV, 16 kHz)")->required();
  return tools::adapt::runSubcommand(app, argc, argv, "spot-compare", [&] { return wwe_adapt_spot_compare::run(o); });
}
