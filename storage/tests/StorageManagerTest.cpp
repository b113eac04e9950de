// Settings requests from the user interface against a real settings folder.
#include "storage/StorageManager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "common/testing/RecordingBroker.h"
#include "common/testing/TestSupport.h"
#include "storage/Settings.h"

namespace storage_manager_test {

using namespace velmora::quillwren;
using namespace velmora::quillwren::testing;

namespace {

// lstat does not follow links, so a link that points nowhere still counts as existing.
bool exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// Keeps the line feed the store adds, so expected texts end in \n. A missing file gives an empty
// string.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Feeds requests to the manager as events and picks its answers out of a recording broker. The
// manager and the tests share one Settings object on a temporary directory, so files can be
// checked after each request.
class StorageManagerTest : public ::testing::Test {
 protected:
  // The answer's text, or nothing when the request got none.
  std::optional<std::string> request(const std::string& text) {
    // Answers to earlier requests would otherwise be counted with this one.
    broker->clear();
    EventOf<EventId::FRONTEND_ACTION> action(ComponentId::FRONTEND_MANAGER, text);
    manager.onEvent(&action);
    auto answers = broker->all<EventId::SETTINGS_RESPONSE>();
    // Silence is an outcome of its own, different from an answer that carries "error":true.
    if (answers.empty()) return std::nullopt;
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]->source, ComponentId::STORAGE);
    return answers[0]->get<0>();
  }

  // A request and the exact text of its answer. The comparison is by string, so the order of the
  // keys in the JSON counts.
  struct Case {
    std::string request;
    const char* answer;  // nullptr: no answer
  };
  // The cases run in order on one store, so a later one can rely on what an earlier one put or
  // deleted.
  void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      auto answer = request(c.request);
      if (c.answer)
        EXPECT_EQ(answer, std::optional<std::string>(c.answer)) << c.request;
      else
        EXPECT_FALSE(answer) << c.request << " -> " << answer.value_or("");
    }
  }

  LogCapture log;
  TempDir dir;
  std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
  // dir must be declared before this member, and broker and settings before manager, because each
  // is built from the ones above it.
  std::shared_ptr<storage::Settings> settings = std::make_shared<storage::Settings>(dir.path());
  storage::StorageManager manager{broker, settings};
  // Ends in a slash, so a key can be appended directly.
  std::string root = dir.file("settings/");
};

// An answer repeats key, value and value_type, with "error":true added on failure. A put echoes
// the value as it was sent, so -3.9 comes back unchanged while -3 is stored, cut towards zero. An
// unknown value type reads as text, and a list that does not exist is null without an error.
TEST_F(StorageManagerTest, GetPutAndDeleteOfEachValueType) {
  run({
      {R"({"type":"settings","action":"get","key":"volume","value_type":"string"})",
       R"({"error":true,"key":"volume","value_type":"string"})"},
      {R"({"type":"settings","action":"put","key":"volume","value_type":"int","value":7})",
       R"({"key":"volume","value":7,"value_type":"int"})"},
      {R"({"type":"settings","action":"get","key":"volume","value_type":"int"})",
       R"({"key":"volume","value":7,"value_type":"int"})"},
      {R"({"type":"settings","action":"put","key":"volume","value_type":"int","value":-3.9})",
       R"({"key":"volume","value":-3.9,"value_type":"int"})"},
      {R"({"type":"settings","action":"get","key":"volume","value_type":"int"})",
       R"({"key":"volume","value":-3,"value_type":"int"})"},
      // Text 'true' under "bool" is stored as text and reads back as a boolean.
      {R"({"type":"settings","action":"put","key":"ui/dark","value_type":"bool","value":"true"})",
       R"({"key":"ui/dark","value":"true","value_type":"bool"})"},
      {R"({"type":"settings","action":"get","key":"ui/dark","value_type":"bool"})",
       R"({"key":"ui/dark","value":true,"value_type":"bool"})"},
      {R"({"type":"settings","action":"put","key":"ui/night","value_type":"bool","value":false})",
       R"({"key":"ui/night","value":false,"value_type":"bool"})"},
      {R"({"type":"settings","action":"put","key":"name","value_type":"string","value":"Car"})",
       R"({"key":"name","value":"Car","value_type":"string"})"},
      {R"({"type":"settings","action":"get","key":"name","value_type":"anything"})",
       R"({"key":"name","value":"Car","value_type":"anything"})"},
      {R"({"type":"settings","action":"get","key":"name","value_type":"int"})",
       R"({"error":true,"key":"name","value_type":"int"})"},
      {R"({"type":"settings","action":"get","key":"ui/","value_type":"list"})",
       R"({"key":"ui/","value":{"dark":"true","night":"false"},"value_type":"list"})"},
      {R"({"type":"settings","action":"get","key":"missing/","value_type":"list"})",
       R"({"key":"missing/","value":null,"value_type":"list"})"},
      {R"({"type":"settings","action":"put","key":"nothing","value_type":"string"})",
       R"({"error":true,"key":"nothing","value_type":"string"})"},
      {R"({"type":"settings","action":"put","key":"obj","value_type":"string","value":{"a":1}})",
       R"({"error":true,"key":"obj","value":{"a":1},"value_type":"string"})"},
      {R"({"type":"settings","action":"delete","key":"name","value_type":"string"})",
       R"({"key":"name","value_type":"string"})"},
      {R"({"type":"settings","action":"delete","key":"name","value_type":"string"})",
       R"({"error":true,"key":"name","value_type":"string"})"},
      {R"({"type":"settings","action":"scan","key":"name","value_type":"string"})",
       R"({"error":true,"key":"name","value_type":"string"})"},
  });
  // The file holds the second put, cut to an integer.
  EXPECT_EQ(readFile(root + "volume"), "-3\n");
  EXPECT_EQ(readFile(root + "ui/dark"), "true\n");
  EXPECT_EQ(readFile(root + "ui/night"), "false\n");
  // A put without a value or with an object as its value fails before any file is made.
  EXPECT_FALSE(exists(root + "nothing"));
  EXPECT_FALSE(exists(root + "obj"));
  EXPECT_TRUE(log.contains("Value Car not convertable to int"));
}

// A key ending in a slash names a list; the item takes the next free number and the answer carries
// the full item key. The numbers run on across value types: text at notes/0, then an int at
// notes/1.
TEST_F(StorageManagerTest, APostAppendsToAListAndAnswersWithTheItemKey) {
  run({
      {R"({"type":"settings","action":"post","key":"notes/","value_type":"string","value":"first"})",
       R"({"key":"notes/0","value":"first","value_type":"string"})"},
      {R"({"type":"settings","action":"post","key":"notes/","value_type":"int","value":2})",
       R"({"key":"notes/1","value":2,"value_type":"int"})"},
      // Not a list key: no item key, nothing stored.
      {R"({"type":"settings","action":"post","key":"notes","value_type":"string","value":"x"})",
       R"({"error":true,"key":"notes","value":"x","value_type":"string"})"},
      {R"({"type":"settings","action":"post","key":"notes/","value_type":"string"})",
       R"({"error":true,"key":"notes/","value_type":"string"})"},
  });
  EXPECT_EQ(readFile(root + "notes/0"), "first\n");
  EXPECT_EQ(readFile(root + "notes/1"), "2\n");
}

TEST_F(StorageManagerTest, KeysOutsideTheSettingsFolderAreRefusedAndTouchNothing) {
  // Beside the settings folder but still inside the temporary directory, so even a write that got
  // out would be removed with the test.
  const std::string outside = dir.file("escaped");
  // Relative and absolute ways out, dot and empty components, a zero byte kept by the explicit
  // length 3, and a name longer than the 255 characters a file may have.
  const std::string keys[] = {"../escaped", "/" + outside.substr(1), "a/../../escaped", "./x", "a//b", "..",
                              std::string("a\0b", 3), std::string(300, 'k')};
  for (const std::string& key : keys) {
    // All four actions use the key in their own way, so each one has to refuse it.
    for (const char* action : {"put", "post", "get", "delete"}) {
      nlohmann::json text = {{"type", "settings"}, {"action", action}, {"key", key}, {"value_type", "string"},
                             {"value", "pwned"}};
      auto answer = request(text.dump());
      // Stops the test when there is no answer, since the next line reads through the optional.
      ASSERT_TRUE(answer) << action << " " << key;
      EXPECT_EQ(nlohmann::json::parse(*answer).value("error", false), true) << action << " " << key;
    }
    nlohmann::json list = {{"type", "settings"}, {"action", "get"}, {"key", key + "/"}, {"value_type", "list"}};
    // A missing list inside the folder answers null without an error, so the error here shows that
    // the key itself was refused.
    EXPECT_EQ(nlohmann::json::parse(*request(list.dump())).value("error", false), true) << key;
  }
  EXPECT_FALSE(exists(outside));
  EXPECT_FALSE(exists(dir.file("x")));
  EXPECT_TRUE(log.contains("Refusing settings request for key '../escaped': outside the settings folder"));
}

TEST_F(StorageManagerTest, IntegersBeyond32BitsAreNotStored) {
  // Some would look harmless if merely cut to 32 bits: 1099511627776 is 2^40 and would become 0,
  // and 18446744073709551615 would become -1. -2147483649 and 2147483648.0 are each one step
  // outside the range.
  const char* values[] = {"1e12", "3.5e9", "1099511627776", "-2147483649", "18446744073709551615", "2147483648.0"};
  for (const char* value : values) {
    // The number is pasted in as text, so the parser sees forms such as 1e12 and 2147483648.0
    // exactly as written.
    auto answer = request(std::string(R"({"type":"settings","action":"put","key":"n","value_type":"int","value":)") +
                          value + "}");
    ASSERT_TRUE(answer) << value;
    EXPECT_EQ(nlohmann::json::parse(*answer).value("error", false), true) << value;
    // An error in the answer is not enough, the key must not have been created either.
    EXPECT_FALSE(exists(root + "n")) << value;
  }
  // Both ends of the range pass. 2147483647.75 lies above INT32_MAX but fits once its fraction is
  // cut, so it is stored as 2147483647, while the answer repeats the number as sent.
  run({{R"({"type":"settings","action":"put","key":"n","value_type":"int","value":-2147483648})",
        R"({"key":"n","value":-2147483648,"value_type":"int"})"},
       {R"({"type":"settings","action":"put","key":"m","value_type":"int","value":2147483647.75})",
        R"({"key":"m","value":2147483647.75,"value_type":"int"})"}});
  EXPECT_EQ(readFile(root + "n"), "-2147483648\n");
  EXPECT_EQ(readFile(root + "m"), "2147483647\n");
}

// These get silence instead of an error answer: a key or value type that is not text, another
// request type, an unknown action, or text that is not JSON. The action "scan", in contrast, is
// answered with an error.
TEST_F(StorageManagerTest, RequestsWithoutTextKeyAndValueTypeAndOtherActionsGetNoAnswer) {
  run({
      {R"({"type":"settings","action":"get","key":5,"value_type":"string"})", nullptr},
      {R"({"type":"settings","action":"get","key":"a"})", nullptr},
      {R"({"type":"settings","action":"get","key":"a","value_type":null})", nullptr},
      {R"({"type":"bluetooth","action":"get","key":"a","value_type":"string"})", nullptr},
      {R"({"type":"settings","action":"nonsense","key":"a","value_type":"string"})", nullptr},
      {"not json", nullptr},
  });
  // An event that is not a request from the user interface, here the manager's own kind of answer,
  // goes straight to onEvent because request() can only send frontend actions.
  EventOf<EventId::SETTINGS_RESPONSE> other(ComponentId::STORAGE, "{}");
  manager.onEvent(&other);
  // Looks at everything published, not just settings answers, so a reply of another kind would
  // fail too.
  EXPECT_TRUE(broker->published.empty());
}

}  // namespace
}  // namespace storage_manager_test
