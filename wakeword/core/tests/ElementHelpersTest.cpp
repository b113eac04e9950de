// The helpers element types call: adaptation failures as texts, model data stored as a private
// copy in an Object setting, and key joins that never write past their buffer.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "wakeword/core/tests/EngineTestTypes.h"

namespace {

using wwe::testing::Task;

class ElementHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(configure(task, wwe::testing::pipeline({{"test-settings", "s"}})), 0) << task.text();
    element = task.find("s");
  }
  Task task;
  DataFlow* element = nullptr;
};

TEST_F(ElementHelpers, AdaptErrorWritesTheCallWithItsCodeAndDetail) {
  EXPECT_EQ(dfAdaptError(element, "Adapt_create", 6, nullptr), 1);
  EXPECT_EQ(task.text(), "task.s: Adapt_create() failed with code 6 (no detail available).");
  EXPECT_EQ(dfRC(element), 0);  // the caller returns the 1

  dfInstallAdaptErrorText([](const AdaptObject*) { return "task data is too old"; });
  auto* adapt = reinterpret_cast<const AdaptObject*>(&task);
  EXPECT_EQ(dfAdaptError(element, "Adapt_taskDataConvert3to4", 0, adapt), 1);
  EXPECT_EQ(task.text(), "task.s: Adapt_taskDataConvert3to4() failed with code 0 (task data is too old).");
  dfInstallAdaptErrorText(nullptr);
}

TEST_F(ElementHelpers, SetContainerStoresAPrivateCopy) {
  char key[] = "k";
  char text[] = "hello";
  KeyedString value = {key, text, 0, 2, 6};
  ASSERT_EQ(dfSetContainer(element, "config", "keyed/string", &value), 0) << task.text();
  CntrObject* stored = nullptr;
  ASSERT_EQ(dfGetObject(element, "config", &stored), 0);
  auto* copy = static_cast<KeyedString*>(stored->data);
  EXPECT_NE(copy, &value);
  EXPECT_NE(copy->value, text);
  EXPECT_STREQ(copy->value, "hello");
  EXPECT_STREQ(text, "hello");  // the caller's data is left alone

  EXPECT_EQ(dfSetContainer(element, "config", "keyed/nothing", &value), 1);
  EXPECT_EQ(dfRC(element), 1);
  EXPECT_EQ(task.text(), "task.s: container \"keyed/nothing\" not found");
  dfClearRC(task);

  EXPECT_EQ(dfSetContainer(element, "config", "keyed/string", nullptr), 0);
  stored = reinterpret_cast<CntrObject*>(&value);
  EXPECT_EQ(dfGetObject(element, "config", &stored), 0);
  EXPECT_EQ(stored, nullptr);
}

TEST(KeyJoin, JoinsWithADotWhenTheBufferHoldsIt) {
  char buffer[14];
  EXPECT_EQ(keyJoin("search", "config", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "search.config");
  EXPECT_EQ(keyJoin("search", "configs", buffer, sizeof buffer), DF_RC_INVALID_ARGUMENT);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(strJoin3(".frb", ".", "to-index", buffer, sizeof buffer), 0);  // 13 and the NUL
  EXPECT_STREQ(buffer, ".frb.to-index");
  EXPECT_EQ(strJoin3("a", nullptr, "c", buffer, sizeof buffer), DF_RC_INVALID_ARGUMENT);
  EXPECT_EQ(keyJoin("a", "b", buffer, 0), DF_RC_INVALID_ARGUMENT);
}

}  // namespace
