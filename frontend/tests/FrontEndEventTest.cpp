/*
 * Checks how the text of a page's action is decoded by the static functions of FrontEndEvent.
 * parseEvent gives an action code and a category code, parseEventAttributes gives the attributes
 * object, and parseEventValue gives the whole JSON value or the parser's error. Most tests walk a
 * table of texts with a new LogCapture for each, so that a log line counts against the text that
 * caused it. Bad input is expected to give zeros, an empty object or null, not an exception. The
 * test of SharedParse also covers a value that stands in for the parse while a scope object lives.
 */
#include "frontend/FrontEndEvent.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/testing/TestSupport.h"

using namespace velmora::quillwren;
using velmora::quillwren::testing::LogCapture;
using nlohmann::json;

namespace {

// These prefixes must match the logged text exactly, trailing space included, because the test of
// the 200-character cut measures what follows them.
constexpr const char* kParseError = "FrontEndEvent::parseEvent ERROR ";
constexpr const char* kAttributesError = "FrontEndEvent::parseEventAttributes ERROR ";

// The expected pair is the action code first, then the category code: "scan" under "bluetooth" is
// {1, 3}.
TEST(FrontEndEvent, ActionsDecodeToTheirCodes) {
  struct Case {
    const char* text;
    FrontEndEvent::ParsedAction expected;
  };
  const Case cases[] = {
      {R"({"type": "bluetooth", "action": "scan"})", {1, 3}},
      {R"({"type": "device", "action": "return_to_velmora", "attributes": {}})", {25, 7}},
      {R"({"type": "voice", "action": "push_to_talk"})", {14, 1}},
      {R"({"type": "key", "action": "mute_mic", "attributes": {"preserve": true}})", {7, 2}},
      {R"({"type": "action", "action": "rcs_request"})", {24, 4}},
      {R"({"type": "log", "action": "pitstop_log"})", {16, 5}},
      {R"({"type": "settings", "action": "delete"})", {21, 6}},
      {R"({"type": "device", "action": "phone_call_end"})", {28, 7}},
      {R"({"type": "device", "action": "power_off"})", {26, 7}},
      // Any action may come with any category.
      {R"({"action": "scan", "type": "voice", "extra": [1]})", {1, 1}},
  };
  for (const Case& c : cases) {
    // The capture is made inside the loop, so an error line from an earlier text cannot fail a
    // later one.
    LogCapture log;
    EXPECT_EQ(FrontEndEvent::parseEvent(c.text), c.expected) << c.text;
    EXPECT_FALSE(log.contains(kParseError)) << c.text;
  }
}

// The order of both arrays is part of the test: a name's code is its index plus one, so "scan" at
// index 0 is 1 and "pitstop_log" at index 15 is 16. Inserting a name in the middle shifts the
// codes after it.
TEST(FrontEndEvent, EveryNameOfBothTablesHasItsOwnCode) {
  const char* categories[] = {"voice", "key", "bluetooth", "action", "log", "settings", "device"};
  const char* actions[] = {"scan", "pair", "forget", "list", "select", "discoverable", "mute_mic", "unmute_mic",
                           "velmora_wakeword_on", "velmora_wakeword_off", "alexa_wakeword_on", "alexa_wakeword_off",
                           "cancel", "push_to_talk", "alexa_push_to_talk", "pitstop_log", "version_request", "get",
                           "put", "post", "delete", "reboot", "factory_reset", "rcs_request", "return_to_velmora",
                           "power_off", "phone_call_answer", "phone_call_end"};
  // The action stays at "list", code 4, while the category runs, so a wrong result points to the
  // category table.
  for (int32_t category = 1; category <= 7; ++category) {
    json text = {{"type", categories[category - 1]}, {"action", "list"}};
    EXPECT_EQ(FrontEndEvent::parseEvent(text.dump()), (FrontEndEvent::ParsedAction{4, category})) << text;
  }
  for (int32_t action = 1; action <= 28; ++action) {
    json text = {{"type", "settings"}, {"action", actions[action - 1]}};
    EXPECT_EQ(FrontEndEvent::parseEvent(text.dump()), (FrontEndEvent::ParsedAction{action, 6})) << text;
  }
}

// One bad half spoils the whole: "bluetooth" with "dance" gives {0, 0}, not {0, 3}, and a single
// line is logged whichever half is wrong.
TEST(FrontEndEvent, BadActionsGiveZeroAndOneErrorLine) {
  const std::string cases[] = {
      R"({"type": "phone", "action": "scan"})",
      R"({"type": "bluetooth", "action": "dance"})",
      R"({"action": "scan"})",
      R"({"type": "bluetooth"})",
      R"({"type": 3, "action": "scan"})",
      R"({"type": "bluetooth", "action": null})",
      R"([{"type": "bluetooth", "action": "scan"}])",
      R"("bluetooth")",
      "not json",
      R"({"type": "bluetooth", "action": "scan"} trailing)",
      "",
      "\xff\xfe",
      // Deeper than any parser of outside text accepts.
      std::string(200, '[') + std::string(200, ']'),
  };
  for (const std::string& text : cases) {
    LogCapture log;
    EXPECT_EQ(FrontEndEvent::parseEvent(text), (FrontEndEvent::ParsedAction{0, 0})) << text;
    EXPECT_EQ(log.count(kParseError), 1u) << text;
  }
}

// The names and the parser's errors quote the page's text: what of it reaches the log is cut
// to 200 characters, as the phone's text is, however large the message.
TEST(FrontEndEvent, OutsideTextInErrorLinesIsCut) {
  // 2^20 characters, far beyond the cut, so an uncut name or parser error would show in the
  // length.
  const std::string big(1 << 20, 'x');
  struct Case {
    std::string text;
    bool attributes;  // parseEventAttributes, else parseEvent
  };
  const Case cases[] = {
      {R"({"type": ")" + big + R"(", "action": "reboot"})", false},
      {R"({"type": "device", "action": ")" + big + R"("})", false},
      // A control character ends the string: the parser's error quotes all it read.
      {R"({"type": ")" + big + "\x01\"}", false},
      {R"({"type": ")" + big + "\x01\"}", true},
  };
  for (const Case& c : cases) {
    LogCapture log;
    if (c.attributes) {
      EXPECT_EQ(FrontEndEvent::parseEventAttributes(c.text), json::object());
    } else {
      EXPECT_EQ(FrontEndEvent::parseEvent(c.text), (FrontEndEvent::ParsedAction{0, 0}));
    }
    const std::string error = c.attributes ? kAttributesError : kParseError;
    const auto lines = log.lines();
    // Exactly one line in the whole log: the big text must not slip out through a second message
    // either.
    ASSERT_EQ(lines.size(), 1u) << c.text.substr(0, 40);
    const size_t at = lines[0].find(error);
    ASSERT_NE(at, std::string::npos) << lines[0].substr(0, 300);
    const std::string quoted = lines[0].substr(at + error.size());
    // Equal to 200, not merely at most: the cut applies to the text after the prefix, and the
    // prefix does not use up any of it.
    EXPECT_EQ(quoted.size(), 200u) << quoted.substr(0, 300);
  }
}

TEST(FrontEndEvent, Attributes) {
  struct Case {
    std::string text;
    json expected;
    // True only for text that does not parse. Attributes that are missing or not an object count
    // as none and give an empty object without a log line.
    bool logged;
  };
  const Case cases[] = {
      {R"({"type": "key", "action": "mute_mic", "attributes": {"preserve": true}})", {{"preserve", true}}, false},
      {R"({"type": "device", "action": "return_to_velmora", "attributes": {}})", json::object(), false},
      {R"({"type": "key", "attributes": "preserve"})", json::object(), false},
      {R"({"type": "key"})", json::object(), false},
      {R"([{"attributes": {"a": 1}}])", json::object(), false},
      {"not json", json::object(), true},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(FrontEndEvent::parseEventAttributes(c.text), c.expected) << c.text;
    EXPECT_EQ(log.contains(kAttributesError), c.logged) << c.text;
  }
}

// The front end shares its parse of an action with the components that read it: a text equal
// to the shared one (another copy, as the event carries) is decoded from the shared value, which
// the cases make differ from what the text parses to; any other text, or the same after the
// scope, is parsed as before.
TEST(FrontEndEvent, TheSharedParseAnswersForEqualTextOnly) {
  const std::string text = R"({"type": "voice", "action": "cancel", "attributes": {"a": 1}})";
  const json shared = {{"type", "key"}, {"action", "scan"}, {"attributes", {{"b", 2}}}};
  // Same length and a single letter different, so a comparison by length alone would wrongly
  // answer from the shared value.
  std::string sameLength = text;
  sameLength[sameLength.find("cancel")] = 'C';  // "Cancel" is no action
  const json parsedSelf = json::parse(text);
  const std::string other = R"({"type": "log", "action": "pitstop_log"})";

  struct Case {
    std::string text;
    FrontEndEvent::ParsedAction action;
    json attributes;
    json value;
  };
  {
    // The shared value answers only while this object lives; the closing brace of the block ends
    // it. Both arguments are declared outside the block and so outlive it.
    FrontEndEvent::SharedParse scope(text, shared);
    const Case cases[] = {
        {std::string(text), {1, 2}, {{"b", 2}}, shared},
        {sameLength, {0, 0}, {{"a", 1}}, json::parse(sameLength)},
        {other, {16, 5}, json::object(), json::parse(other)},
    };
    for (const Case& c : cases) {
      LogCapture log;
      EXPECT_EQ(FrontEndEvent::parseEvent(c.text), c.action) << c.text;
      EXPECT_EQ(FrontEndEvent::parseEventAttributes(c.text), c.attributes) << c.text;
      json value;
      // An empty optional means success; the parsed value comes back through the second argument.
      EXPECT_EQ(FrontEndEvent::parseEventValue(c.text, value), std::nullopt) << c.text;
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  // The same text now gives its own codes, 13 for "cancel" and 1 for "voice", where the shared
  // value gave {1, 2}.
  EXPECT_EQ(FrontEndEvent::parseEvent(text), (FrontEndEvent::ParsedAction{13, 1}));
  EXPECT_EQ(FrontEndEvent::parseEventAttributes(text), parsedSelf["attributes"]);
  json value;
  EXPECT_EQ(FrontEndEvent::parseEventValue(text, value), std::nullopt);
  EXPECT_EQ(value, parsedSelf);
}

TEST(FrontEndEvent, TheValueOfTextThatIsNotJsonIsNullWithTheParsersError) {
  // Starts as an object, so the null at the end proves that a failed parse overwrites the caller's
  // value.
  json value = json::object();
  std::optional<std::string> error = FrontEndEvent::parseEventValue("{\"type\": ", value);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("parse error"), std::string::npos) << *error;
  EXPECT_TRUE(value.is_null());
}

}  // namespace
