// dfRegisterAll and dfRegisterFeatureElements call the registration functions that the
// program provides, in the engine's order, and stop at the first failure. This program adds
// three of them to the core's own "dataflow-bin" (and so tests the calling, not the types).

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wakeword/core/wwe_dataflow.h"

namespace {
std::vector<std::string> g_calls;
int g_historyResult = 0;

WweRC l524p() {  // 8th of all, 2nd feature element
  g_calls.push_back("l524p");
  return WWE_RC_OK;
}
WweRC b52fp() {  // 17th of all, not a feature element
  g_calls.push_back("b52fp");
  return static_cast<WweRC>(g_historyResult);
}
WweRC x553u() {  // last of both lists
  g_calls.push_back("x553u");
  return WWE_RC_OK;
}

bool registered(const char* type) {
  size_t count = 0;
  const char** names = nullptr;
  DataFlow* probe = nullptr;
  if (dfElementNew(nullptr, "dataflow-bin", "probe", &probe) != 0) return false;
  rcRetain(probe);
  dfQuery(probe, DF_QUERY_TYPES, &count, &names);
  bool found = false;
  for (size_t k = 0; k < count; ++k) found = found || std::string(names[k]) == type;
  rcRelease(names);
  rcRelease(probe);
  return found;
}

}  // namespace

TEST(DataflowRegisterAll, RefusesCodesOutsideTheEngineListAllOrNothing) {
  const DataFlowRegistration bad[] = {{"x553u", x553u}, {"zzzzz", x553u}};
  EXPECT_EQ(dfAddRegistrations(bad, 2), DF_RC_INVALID_ARGUMENT);
  const DataFlowRegistration none[] = {{"x553u", nullptr}};
  EXPECT_EQ(dfAddRegistrations(none, 1), DF_RC_INVALID_ARGUMENT);
  g_calls.clear();
  EXPECT_EQ(dfRegisterAll(), 0);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_TRUE(registered("dataflow-bin"));
}

TEST(DataflowRegisterAll, CallsProvidedRegistrationsInOrderAndStopsAtTheFirstFailure) {
  const DataFlowRegistration provided[] = {{"x553u", x553u}, {"b52fp", b52fp}, {"l524p", l524p}};
  ASSERT_EQ(dfAddRegistrations(provided, 3), 0);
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
