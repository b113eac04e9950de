#pragma once
// A phrase-spotting bin as the team builds one around a trigger task's parts: channel "in" ->
// "fex" filter-bank features -> "ctx" sliding window -> "mod" context filter -> "net" acoustic
// model -> "search" decoder -> "cb" callback filter, whose handler the bin publishes as "^spot".
// The bin carries the keys an adapted model is written through: "delay", "score-offset" and
// "operating-point" reach the decoder; "epq", "epq-min-snr", "sv-threshold" and
// "default-operating-point" are the bin's own values, beside "rate" (16000) that the callback
// filter reads.

#include <string>

#include "wakeword/adapt/library/wwe_adapt_records.h"
#include "wakeword/core/tests/EngineTestTypes.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_dataflow.h"
#include "wakeword/frontend/wwe_fcontext.h"
#include "wakeword/frontend/wwe_features.h"

namespace adapt_spot_testing {

// A deep copy of `data` as a new Object of container `name` (NULL on failure).
inline CntrObject* copyObject(const char* name, const void* data) {
  const Cntr_Def* def = nullptr;
  if (data == nullptr || Cntr_DefFind(nullptr, name, &def) != 0) return nullptr;
  void* copy = Cntr_Clone(nullptr, def, data);
  return copy != nullptr ? Cntr_ObjCreate(nullptr, def, copy) : nullptr;
}

inline int setCopy(DataFlow* bin, const char* key, const char* name, const void* data) {
  CntrObject* object = copyObject(name, data);
  if (object == nullptr) return DF_RC_FAILED;
  return dfSetObject(bin, key, object);
}

// Configures `bin` as the spotting bin of `task`'s filter bank, context, first net, names and
// first search; 0 or the first failing rc (the bin's text tells). The decoder waits `delayMs`.
inline int configureSpotBin(DataFlow* bin, const AdaptTaskDataTrig& task, int32_t delayMs = 300) {
  const AdaptFeatureObC* features = task.featureConfigCount > 0 ? task.featureConfig : nullptr;
  if (features == nullptr || features->fbank == nullptr || features->context == nullptr ||
      task.acousticModelCount == 0 || task.acousticModels[0].dnn == nullptr || task.namesCount == 0 ||
      task.searchCount == 0) {
    dfSetDetail(bin, "the task has no filter bank, context, deep net, names or search");
    return DF_RC_CONFIG_MISSING;
  }
  const FcontextDef& context = *features->context;
  const int32_t frame = 2 * static_cast<int32_t>(features->fbank->channels);
  const int32_t window = context.left + context.right + 1;
  const wwe::testing::Graph graph = wwe::testing::Graph()
                                        .input("in")
                                        .element("feature-fbank", "fex")
                                        .element("window-sliding", "ctx")
                                        .element("featfilter-context", "mod")
                                        .element("acmodel-cdnn", "net")
                                        .element("decoder-spotter", "search")
                                        .element("spotfilter-callback", "cb")
                                        .connect(0, 0, 1, 0)
                                        .connect(1, 0, 2, 0)
                                        .connect(2, 0, 3, 0)
                                        .connect(3, 0, 4, 0)
                                        .connect(4, 0, 5, 0)
                                        .connect(5, 0, 6, 0)
                                        .map("delay", "delay", {"search.delay"})
                                        .map("score-offset", "score-offset", {"search.score-offset"})
                                        .map("operating-point", "operating-point", {"search.operating-point"})
                                        .map("default-operating-point", "operating-point:0", {})
                                        .map("epq", "config-int32", {})
                                        .map("epq-min-snr", "config-double", {})
                                        .map("sv-threshold", "config-double", {})
                                        .map("rate", "sample-rate", {})
                                        .map("^spot", "callback", {"cb.callback"});
  int rc = wwe::testing::configure(bin, graph);
  if (rc == 0) rc = setCopy(bin, "fex.config", "fbank/iconstant2", features->fbank);
  if (rc == 0) rc = dfSetInt(bin, "fex.use-log-energy", 0);
  if (rc == 0) rc = dfSetString(bin, "cb.sample-rate-setting", ".rate");
  const std::pair<const char*, int32_t> ints[] = {
      {"ctx.context-before", context.left}, {"ctx.context-after", context.right}, {"ctx.context-slide", 1},
      {"ctx.element-size-in:0", frame},     {"ctx.element-size-out:0", frame * window},
      {"mod.scalar-size", 2},               {"net.use-extras", 1},
      {"net.any", 0},                       {"net.garbage", 0},
      {"net.nota", 0},                      {"search.use-state-mask", 0},
      {"cb.pass-through", 0},               {"delay", delayMs},
      {"default-operating-point", 0},       {"epq", 0},
      {"rate", 16000}};
  for (const auto& [key, value] : ints) {
    if (rc == 0) rc = dfSetInt(bin, key, value);
  }
  if (rc == 0) rc = setCopy(bin, "mod.config", "fcontext/def", &context);
  if (rc == 0) rc = setCopy(bin, "net.config", "dnn/cC", task.acousticModels[0].dnn);
  if (rc == 0) rc = setCopy(bin, "net.names", "nn/descript3", task.names);
  if (rc == 0) rc = setCopy(bin, "search.config", "usearch/searchfC16", task.searches);
  const std::pair<const char*, double> doubles[] = {
      {"search.abs-beam", 200.0},    {"search.rel-beam", 100.0}, {"search.short-penalty", 0.5},
      {"search.long-penalty", 0.5},  {"score-offset", 0.0},      {"epq-min-snr", -100.0},
      {"sv-threshold", 0.0}};
  for (const auto& [key, value] : doubles) {
    if (rc == 0) rc = dfSetDouble(bin, key, value);
  }
  return rc;
}

// The packed bytes of `data` as container `name` (empty on failure).
inline std::string packed(const char* name, const void* data) {
  const Cntr_Def* def = nullptr;
  uint32_t size = 0;
  if (data == nullptr || Cntr_DefFind(nullptr, name, &def) != 0 || Cntr_PackedSize(nullptr, def, data, &size) != 0) {
    return {};
  }
  std::string bytes(size, '\0');
  size_t index = 0;
  if (Cntr_Pack(nullptr, def, data, bytes.data(), &index) != 0) return {};
  return bytes;
}

// The packed bytes of an Object setting (empty when there is none).
inline std::string packedSetting(DataFlow* bin, const char* key) {
  CntrObject* object = nullptr;
  if (dfGetObject(bin, key, &object) != 0 || object == nullptr || object->def == nullptr) return {};
  return packed(object->def->name, object->data);
}

}  // namespace adapt_spot_testing
