// "config-select" over a bin holding stored configurations (operating points 1, 2 and 5 as
// "keyed/stream" models, point 3 of another type), and "error-init".

#include <gtest/gtest.h>

#include "wakeword/frontend/tests/ElementTesting.h"

namespace {

using namespace wwe::element::testing;

// The fixture installs the element layer before a test body runs, so that tasks can be configured
// by element name. The tests then build a Selector, which stores models under point names in the
// task, and let "config-select" load one of them into a bin.
class ConfigSelect : public ::testing::Test {
 protected:
  void SetUp() override { installLayer(); }
};

// A model of a bin holding `copies` test-copy elements.
std::string model(int copies) {
  // The number of copies later serves as the mark of the model: a bin loaded from model(5) must
  // report 5 children.
  Task source;
  EXPECT_EQ(configure(source, wwe::testing::copies(copies)), 0) << source.text();
  Owned<ByteStream> out(wweStreamFromBuffer(1024, 1 << 20));
  EXPECT_EQ(dfSave(source, DF_SAVE_MODEL, out), 0) << source.text();
  return wwe::testing::drainStream(out);
}

// Only the count is asked for, so the last argument is null.
size_t children(DataFlow* bin) {
  size_t count = 0;
  EXPECT_EQ(dfQuery(bin, DF_QUERY_CHILDREN, &count, nullptr), 0);
  return count;
}

// A task with the selecting element and an empty bin beside it, plus the stored points. Its
// expectations run in the constructor, so a failed setup is reported there and the test still
// continues.
struct Selector {
  Task task;
  DataFlow* cs = nullptr;
  DataFlow* target = nullptr;
  Selector() {
    EXPECT_EQ(configure(task, Graph().element("config-select", "cs").element("dataflow-bin", "target")), 0)
        << task.text();
    cs = task.find("cs");
    target = task.find("target");
    // The point number is also the number of elements in its model, so the child count tells which
    // point was loaded.
    for (int point : {1, 2, 5}) {
      const std::string key = "op" + std::to_string(point);
      // The key must exist as a setting of the task before a container can be stored under it.
      EXPECT_EQ(dfSettingMap(task, key.c_str(), "meta-config-stream", nullptr), 0) << task.text();
      std::string bytes = model(point);
      // The stored name counts its terminating zero: "op1" has size 4.
      std::string name = key + '\0';
      KeyedStream stored{0, name.data(), reinterpret_cast<uint8_t*>(bytes.data()),
                         static_cast<uint32_t>(name.size()), static_cast<uint32_t>(bytes.size())};
      EXPECT_EQ(dfSetContainer(task, key.c_str(), "keyed/stream", &stored), 0) << task.text();
    }
    // op3 exists but holds a plain string, which makes it differ from a point that is missing,
    // such as 4.
    EXPECT_EQ(dfSettingMap(task, "op3", "prefix", nullptr), 0);
    EXPECT_EQ(dfSetString(task, "op3", "not a model"), 0) << task.text();
    EXPECT_EQ(dfSetString(cs, "bin-name", ".target"), 0) << task.text();
    // The path is the prefix followed by the point or mode: ".op" and 2 give ".op2".
    EXPECT_EQ(dfSetString(cs, "prefix", ".op"), 0);
  }
};

TEST_F(ConfigSelect, IteratorOffersExactlyTheStoredPoints) {
  Selector s;
  int32_t point = 0;
  EXPECT_EQ(dfGetInt(s.cs, "available-point", &point), DF_RC_NOT_AVAILABLE);
  EXPECT_EQ(s.task.text(), "task.cs: Result setting \"available-point\" is not available, valid only during "
                           "operating-point-iterator callbacks.");
  dfClearRC(s.task);
  void* value = nullptr;
  ASSERT_EQ(dfGetRcPtr(s.cs, "operating-point-iterator", &value), 0) << s.task.text();
  // The reference taken here keeps the iterator alive over the loop; it is given back after the
  // check.
  auto* it = static_cast<DataFlowPointIterator*>(rcRetain(value));
  std::vector<int32_t> points;
  int more = 0;
  // The value of more decides whether a point is current, so it is tested before the first read as
  // well as after a step.
  for (it->start(it, nullptr, &more); more != 0; it->step(it, nullptr, &more)) {
    ASSERT_EQ(dfGetInt(s.cs, "available-point", &point), 0) << s.task.text();
    points.push_back(point);
  }
  // Point 3 is left out because its container is a string, not a keyed stream.
  EXPECT_EQ(points, (std::vector<int32_t>{1, 2, 5}));
  rcRelease(it);
  // Once the iteration has ended, the setting is unavailable again, as it was before the start.
  EXPECT_EQ(dfGetInt(s.cs, "available-point", &point), DF_RC_NOT_AVAILABLE);
}

TEST_F(ConfigSelect, LoadsTheChosenConfigurationIntoTheBin) {
  struct Case {
    const char* what;
    const char* mode;  // NULL: operating point
    int32_t point;
    int rc;
    size_t children;  // of the target afterwards
    const char* text;
  } cases[] = {
      {"operating point 2", nullptr, 2, 0, 2, ""},
      {"a trailing dot is dropped", "5.", 0, 0, 5, ""},
      {"an unknown mode", "quiet", 0, DF_RC_CONFIG_MISSING, 0, "task.cs: mode quiet is not defined."},
      {"a missing point", nullptr, 4, DF_RC_CONFIG_MISSING, 0, "task.cs: operating-point 4 is not defined."},
      {"another container type", nullptr, 3, DF_RC_FAILED, 0,
       "task.cs: Unexpected container type for .op3: keyed/string"},
  };
  for (const Case& c : cases) {
    // A fresh selector per case keeps the target empty until the choice under test is applied.
    Selector s;
    if (c.mode != nullptr) {
      ASSERT_EQ(dfSetString(s.cs, "mode", c.mode), 0) << c.what;
    } else {
      ASSERT_EQ(dfSetInt(s.cs, "operating-point", c.point), 0) << c.what;
    }
    // Choosing a point before initialization succeeds even if it cannot be loaded; the failure
    // shows up here.
    EXPECT_EQ(dfInitialize(s.task), c.rc) << c.what << ": " << s.task.text();
    if (c.rc == 0) {
      // The loaded bin holds the stored model's elements; the next choice applies at once (a
      // mode takes precedence over the point).
      EXPECT_EQ(children(s.target), c.children) << c.what;
      // Both choices lead to ".op1", so the bin must shrink to one child without another
      // dfInitialize.
      EXPECT_EQ(c.mode != nullptr ? dfSetString(s.cs, "mode", "1") : dfSetInt(s.cs, "operating-point", 1), 0)
          << s.task.text();
      EXPECT_EQ(children(s.target), 1u) << c.what;
    } else {
      EXPECT_EQ(s.task.text(), c.text) << c.what;
    }
  }
  Selector s;
  EXPECT_EQ(dfSetInt(s.cs, "operating-point", -1), DF_RC_OUT_OF_RANGE);
  EXPECT_EQ(s.task.text(), "task.cs: operating-point must be >=0, not -1");
  dfClearRC(s.task);
  // The long prefix is accepted when set, since the path is put together only when the
  // configuration is loaded.
  ASSERT_EQ(dfSetString(s.cs, "prefix", std::string(130, 'p').c_str()), 0);
  ASSERT_EQ(dfSetInt(s.cs, "operating-point", 1), 0);
  EXPECT_EQ(dfInitialize(s.task), DF_RC_FAILED);
  EXPECT_EQ(s.task.text(), "task.cs: Setting path is too long.");
}

TEST_F(ConfigSelect, ErrorInitReturnsItsConfiguredCodeAndText) {
  struct Case {
    int32_t code;       // -1: not set
    const char* text;   // NULL: not set
    int rc;
    const char* detail;
  } cases[] = {
      {-1, nullptr, DF_RC_CONFIG_MISSING, "task.e: Template slot has not been initialized."},
      {23, "this model needs a newer engine", 23, "task.e: this model needs a newer engine"},
      {5, nullptr, 5, "task.e: Template slot has not been initialized."},
  };
  for (const Case& c : cases) {
    Task task;
    ASSERT_EQ(configure(task, Graph().element("error-init", "e")), 0) << task.text();
    DataFlow* e = task.find("e");
    // Unset values are skipped rather than written, so that the element's own defaults are what
    // the case sees.
    if (c.code >= 0) ASSERT_EQ(dfSetInt(e, "return-code", c.code), 0);
    if (c.text != nullptr) ASSERT_EQ(dfSetString(e, "error-message", c.text), 0);
    EXPECT_EQ(dfInitialize(task), c.rc);
    EXPECT_EQ(task.text(), c.detail);
  }
  // A negative code is refused when it is set, before initialization could return it.
  Task task;
  ASSERT_EQ(configure(task, Graph().element("error-init", "e")), 0);
  EXPECT_EQ(dfSetInt(task.find("e"), "return-code", -3), DF_RC_OUT_OF_RANGE);
  EXPECT_EQ(task.text(), "task.e: return-code must be >= 0, not -3.");
  dfClearRC(task);
  // Removing the message brings the default text back.
  ASSERT_EQ(dfSetString(task.find("e"), "error-message", "custom"), 0);
  ASSERT_EQ(dfUnset(task.find("e"), "error-message"), 0);
  EXPECT_EQ(dfInitialize(task), DF_RC_CONFIG_MISSING);
  EXPECT_EQ(task.text(), "task.e: Template slot has not been initialized.");
}

}  // namespace
