// dfRegisterAll and dfRegisterFeatureElements call the registration functions that the
// program provides, in the engine's order, and stop at the first failure. This program
// provides three of them (and so tests only the calling, not any element type).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wakeword/core/wwe_dataflow.h"

namespace {
std::vector<std::string> g_calls;
int g_historyResult = 0;
}  // namespace

extern "C" int l524p(void) {  // 8th of all, 2nd feature element
  g_calls.push_back("l524p");
  return 0;
}
extern "C" int b52fp(void) {  // 17th of all, not a feature element
  g_calls.push_back("b52fp");
  return g_historyResult;
}
extern "C" int x553u(void) {  // last of both lists
  g_calls.push_back("x553u");
  return 0;
}

TEST(DataflowRegisterAll, CallsProvidedRegistrationsInOrderAndStopsAtTheFirstFailure) {
  g_calls.clear();
  g_historyResult = 0;
  EXPECT_EQ(dfRegisterAll(), 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"l524p", "b52fp", "x553u"}));
  g_calls.clear();
  g_historyResult = DF_RC_REGISTRATION_FAILED;
  EXPECT_EQ(dfRegisterAll(), DF_RC_REGISTRATION_FAILED);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"l524p", "b52fp"}));
  g_calls.clear();
  EXPECT_EQ(dfRegisterFeatureElements(), 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"l524p", "x553u"}));
}
