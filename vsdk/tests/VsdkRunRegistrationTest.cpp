// The voice thread makes the engine's element types known before its first session, the
// adaptation layer's "adapt-enroll" and "spotfilter-adapt", the post-qualification filters and
// the DSP converter among them. Its own binary: the registry is process-wide, and nothing else
// here may register them first.

#include <gtest/gtest.h>

#include "common/testing/TestSupport.h"
#include "vsdk-curl/src/audio/testing/QuietCallbacks.h"
#include "vsdk/VsdkRun.h"
#include "vsdk/tests/VsdkTestTypes.h"
#include "wakeword/core/tests/EngineTestTypes.h"

namespace {

using namespace velmora::vsdk;
using velmora::quillwren::testing::TempDir;

// 0 when a bin can hold an element of `type`.
int instantiate(const char* type) {
  wwe::testing::Task bin;
  DataFlow* element = nullptr;
  return dfElementNew(bin, type, "probe", &element);
}

TEST(VsdkRunRegistration, TheFirstSessionFindsTheElementTypesOfEveryLayer) {
  vsdk_testing::registerVsdkTestTypes();
  ASSERT_NE(instantiate("spotfilter-adapt"), 0) << "registered before the voice path ran";
  TempDir dir;
  vsdk_testing::writeCommandModel(dir.file("cmd.wwe"));
  afe::testing::QuietCallbacks client;
  VsdkConfig config;
  config.callbacks = &client;
  config.wakeword_config.local_commands = {dir.file("cmd.wwe"), 18};
  auto context = createVsdkContext(config);
  for (const char* type :
       {"adapt-enroll", "spotfilter-adapt", "spotfilter-nnpq", "spotprobfilter-nnpq", "convert-embed"}) {
    EXPECT_EQ(instantiate(type), 0) << type;
  }
}

}  // namespace
