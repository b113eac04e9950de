#pragma once
// The spotting front end of the wake-word benchmarks, set on a task whose elements are named
// "fb" (feature-fbank), "ws" (window-sliding), "fc" (featfilter-context) and "am"
// (acmodel-cdnn): 40 filter-bank channels, 5 + 1 + 5 frames of context and a seeded int8 net
// 441 - hidden - hidden - outputs. The acoustic model's names and extras are the caller's.

#include <cstdint>
#include <vector>

#include "bench/WakewordBenchSupport.h"
#include "wakeword/frontend/features/wwe_feature_builders.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/frontend/wwe_fcontext.h"

namespace wwbench {

inline CntrObject* engineObject(const char* name, void* data) {
  const Cntr_Def* def = nullptr;
  Cntr_DefFind(nullptr, name, &def);
  return Cntr_ObjCreate(nullptr, def, data);
}

inline void setUpSpottingFrontEnd(DataFlow* task, uint32_t hidden, uint32_t outputs) {
  dfSetObject(task, "fb.config", engineObject("fbank/iconstant2", wwe::features::buildFbank({})));
  dfSetInt(task, "ws.context-before", 5);
  dfSetInt(task, "ws.context-after", 5);
  dfSetInt(task, "ws.context-slide", 1);
  dfSetInt(task, "ws.element-size-in:0", 2 * 40);
  dfSetInt(task, "ws.element-size-out:0", 2 * 440);
  auto* def = engineZeroed<FcontextDef>(1);
  *def = {40, 5, 5, 440, 0, nullptr};
  dfSetObject(task, "fc.config", engineObject("fcontext/def", def));
  dfSetInt(task, "fc.scalar-size", 2);
  std::vector<uint32_t> sizes = {441, hidden, hidden, outputs}, kinds = {3, 0, 0, 4}, bias = {1, 1, 1, 0};
  DnnFC* f = dnnCreateF(4, sizes.data(), kinds.data(), bias.data(), 1);
  dfSetObject(task, "am.config", engineObject("dnn/cC", dnnFToC(f)));
  dnnFreeF(f);
}

}  // namespace wwbench
