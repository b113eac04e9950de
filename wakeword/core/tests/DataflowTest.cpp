#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "wakeword/core/tests/DataflowTestTypes.h"
#include "wakeword/core/wwe_dataflow.h"

namespace {

using wwe::testing::FilterState;
using wwe::testing::Tree;
using wwe::testing::filterState;

// The texts of a query, released afterwards.
std::vector<std::string> query(DataFlow* e, int kind, int* rc = nullptr) {
  size_t count = 0;
  const char** list = nullptr;
  int result = dfQuery(e, kind, &count, &list);
  if (rc != nullptr) *rc = result;
  std::vector<std::string> out;
  for (size_t k = 0; result == 0 && k < count; ++k) out.push_back(list[k] ? list[k] : "<none>");
  if (result == 0) rcRelease(list);
  return out;
}

using Texts = std::vector<std::string>;

// ---------------------------------------------------------------------------------------
// Codes, catalogue and categories

TEST(DataflowCodes, MessagesAndPublicCodes) {
  struct Case {
    int rc;
    const char* message;
    int publicRc;
  } cases[] = {
      {0, "", 0},
      {1, "Operation failed.", 2},
      {2, "Out of heap memory.", 5},
      {3, "Invalid argument.", 8},
      {4, "The DataFlow handle is invalid.", 11},
      {5, "Argument value is not in the valid range.", 18},
      {23, "Setting is not of the correct type.", 36},
      {24, "Operation failed (unknown error code).", 37},
      {36, "Setting not found for this element.", 49},
      {41, "Stopped by callback.", 54},
      {43, "End-of-stream reached.", 56},
      {46, "WweCodeModel task is for an older SDK release. Re-convert from the model source file.", 59},
      {47, "Operation failed (unknown error code).", 60},
      {-1, "Operation failed (unknown error code).", 12},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(dfRCMessage(c.rc), c.message) << c.rc;
    EXPECT_EQ(dfPublicRC(c.rc), c.publicRc) << c.rc;
  }
}

TEST(DataflowCatalogue, HasEveryEntryOnceWithCodeWordsThatRoundTrip) {
  std::set<std::string> names;
  for (uint32_t id = 0; id < DF_SETTING_COUNT; ++id) {
    const DataFlowSettingInfo* s = dfSetting(id);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(dfSettingId(s), id);
    EXPECT_LE(dfSettingKind(s), 4u);
    EXPECT_LE(dfSettingType(s), 3u);
    EXPECT_EQ(s->code, dfSettingKind(s) | dfSettingType(s) << 4 | id << 7);
    EXPECT_TRUE(names.insert(s->name).second) << s->name;
    EXPECT_EQ(dfSettingByName(s->name), s);
    EXPECT_EQ(s->types == nullptr, dfSettingType(s) != DF_TYPE_OBJECT || s->types == nullptr);
  }
  EXPECT_EQ(names.size(), 435u);
  EXPECT_EQ(dfSetting(435), nullptr);
  EXPECT_EQ(dfSettingByName("no-such-setting"), nullptr);

  struct Known {
    uint32_t id;
    const char* name;
    uint32_t kind;
    uint32_t type;
    const char* firstType;  // "" for an empty list, nullptr for any
  } known[] = {{0, "config-double", 0, 0, nullptr},  {15, "config", 0, 2, ""},
               {41, "meta-info", 0, 2, "keyed/string"}, {46, "meta-string", 1, 3, nullptr},
               {164, "names", 0, 2, "nn/descript3"},  {349, "weight", 3, 0, nullptr},
               {412, "mu", 0, 2, "keyed/float"},      {434, "alpha", 0, 0, nullptr}};
  for (const auto& k : known) {
    const DataFlowSettingInfo* s = dfSettingByName(k.name);
    ASSERT_NE(s, nullptr) << k.name;
    EXPECT_EQ(dfSettingId(s), k.id);
    EXPECT_EQ(dfSettingKind(s), k.kind);
    EXPECT_EQ(dfSettingType(s), k.type);
    if (k.firstType == nullptr) {
      EXPECT_EQ(s->types, nullptr);
    } else {
      ASSERT_NE(s->types, nullptr);
      EXPECT_STREQ(s->types[0] ? s->types[0] : "", k.firstType);
    }
  }
  EXPECT_STREQ(dfSettingTypeName(0), "a double");
  EXPECT_STREQ(dfSettingTypeName(3), "a ref-counted pointer");
  EXPECT_STREQ(dfSettingTypeName(7), "an unknown data type");
}

TEST(DataflowCategories, TableHoldsPortsInOrderAndCommonSettings) {
  for (uint32_t id = 0; id < DF_CATEGORY_COUNT; ++id) EXPECT_EQ(dfCategory(id)->id, id);
  EXPECT_EQ(dfCategory(33), nullptr);
  const DataFlowCategory* bin = dfCategory(DF_CATEGORY_BIN);
  EXPECT_STREQ(bin->name, "dataflow");
  EXPECT_EQ(bin->inputCount + bin->outputCount, 0u);
  const DataFlowCategory* history = dfCategory(14);
  ASSERT_EQ(history->settingCount, 9u);
  EXPECT_STREQ(history->settings[4], "buffer-stream");
  for (uint32_t k = 0; k < history->settingCount; ++k) {
    EXPECT_NE(dfSettingByName(history->settings[k]), nullptr) << history->settings[k];
  }
  const DataFlowCategory* audio = dfCategory(19);
  ASSERT_EQ(audio->inputCount, 4u);
  EXPECT_STREQ(audio->inputs[3].name, "end-token");
  EXPECT_STREQ(audio->outputs[1].description, "segmented audio samples");
  EXPECT_EQ(dfCategory(1)->settingCount, 1u);
  EXPECT_EQ(dfCategory(1)->settings[0], nullptr);
  EXPECT_EQ(dfCategory(28)->inputs[0].name, nullptr);
  EXPECT_STREQ(dfCategory(15)->name, dfCategory(17)->name);
}

// ---------------------------------------------------------------------------------------
// Registry and creation

TEST(DataflowRegistry, RegisteringANameTwiceKeepsTheFirst) {
  wwe::testing::registerTestTypes();
  static const DataFlowSettingEntry kEnd[] = {{-1, nullptr}};
  EXPECT_EQ(dfRegister(7, "test-bin", "another", "x0000", 1, kEnd, nullptr, nullptr, nullptr,
                       nullptr, nullptr), 0);
  Tree tree;
  EXPECT_EQ(query(tree.root(), DF_QUERY_DESCRIPTION), Texts{"test bin"});
  EXPECT_EQ(dfRegister(33, "test-other", "", "x0001", 1, kEnd, nullptr, nullptr, nullptr, nullptr,
                       nullptr), DF_RC_INVALID_ARGUMENT);
  static const DataFlowSettingEntry kBad[] = {{435, nullptr}};
  EXPECT_EQ(dfRegister(7, "test-other", "", "x0001", 1, kBad, nullptr, nullptr, nullptr, nullptr,
                       nullptr), DF_RC_INVALID_ARGUMENT);
  Texts types = query(tree.root(), DF_QUERY_TYPES);
  EXPECT_NE(std::find(types.begin(), types.end(), "test-filter"), types.end());
  EXPECT_EQ(std::find(types.begin(), types.end(), "test-other"), types.end());
}

TEST(DataflowCreate, UnknownTypesNameTheLibraryTheyNeed) {
  Tree tree;
  DataFlow* e = nullptr;
  EXPECT_EQ(dfElementNew(tree.root(), "ohlohe-search", "x", &e), DF_RC_UNKNOWN_ELEMENT);
  EXPECT_EQ(tree.text(),
            "task: Unknown element \"ohlohe-search\", model requires a large-vocabulary SDK library.");
  EXPECT_EQ(dfElementNew(tree.root(), "acmodel-future", "x", &e), DF_RC_UNKNOWN_ELEMENT);
  EXPECT_EQ(tree.text(), "task: Unknown element \"acmodel-future\", model requires an updated library.");
  EXPECT_EQ(e, nullptr);
}

TEST(DataflowCreate, ElementNamesAreCheckedWithoutTouchingAnyRc) {
  Tree tree;
  tree.add("test-filter", "f-1");
  struct Case {
    const char* name;
    int rc;
    std::string text;
  } cases[] = {
      {"", DF_RC_INVALID_ARGUMENT, "task: Element name is an empty string."},
      {"a_b", DF_RC_INVALID_ARGUMENT, "task: Invalid element name \"a_b\". Should only contain characters [a-zA-Z0-9-]"},
      {"a.b", DF_RC_INVALID_ARGUMENT, "task: Invalid element name \"a.b\". Should only contain characters [a-zA-Z0-9-]"},
      {"f-1", DF_RC_NAME_NOT_UNIQUE, "task: Duplicate name \"f-1\" in \"task\"."},
  };
  for (const auto& c : cases) {
    DataFlow* e = nullptr;
    dfClearRC(tree.root());
    EXPECT_EQ(dfElementNew(tree.root(), "test-filter", c.name, &e), c.rc) << c.name;
    EXPECT_EQ(tree.text(), c.text);
    EXPECT_EQ(dfRC(tree.root()), c.rc == DF_RC_NAME_NOT_UNIQUE ? c.rc : 0);
  }
  DataFlow* filter = tree.add("test-filter", "g");
  DataFlow* e = nullptr;
  EXPECT_EQ(dfElementNew(filter, "test-filter", "h", &e), DF_RC_NOT_A_BIN);
}

TEST(DataflowCreate, FailedCreateIsReleasedWithItsDetailAndKeys) {
  Tree tree;
  std::vector<std::string> before = wwe::testing::storeKeys(tree.root());
  DataFlow* e = nullptr;
  EXPECT_EQ(dfElementNew(tree.root(), "test-failing", "bad", &e), DF_RC_INIT_FAILED);
  EXPECT_EQ(tree.text(), "task.bad: cannot make this one");
  EXPECT_EQ(wwe::testing::storeKeys(tree.root()), before);
  EXPECT_EQ(query(tree.root(), DF_QUERY_CHILDREN), Texts{});
}

TEST(DataflowCreate, RefusedSettingAtSubscriptionLeavesNoKeysBehind) {
  Tree tree;
  std::vector<std::string> before = wwe::testing::storeKeys(tree.root());
  DataFlow* e = nullptr;
  EXPECT_EQ(dfElementNew(tree.root(), "test-refusing", "r", &e), DF_RC_REGISTRATION_FAILED);
  EXPECT_EQ(wwe::testing::storeKeys(tree.root()), before);
  EXPECT_EQ(query(tree.root(), DF_QUERY_CHILDREN), Texts{});
}

TEST(DataflowCreate, EveryElementSeesEachOfItsSettingsOnceAndRecordsItsType) {
  Tree tree;
  DataFlow* f = tree.add("test-filter", "f");
  EXPECT_EQ(filterState(f)->changes,
            (Texts{"threshold-", "debug-", "config-", "spot-model-", "frame-count-", "weight-",
                   "target-", "callback-", "skip-to-ms-", "merge-int32-"}));
  DataFlow* inner = tree.add("test-bin", "inner");
  tree.add("test-source", "s", inner);
  EXPECT_EQ(query(tree.root(), DF_QUERY_MODEL_IDS),
            (Texts{"dataflow-bin", "test-bin", "test-filter", "test-source"}));
  std::vector<std::string> keys = wwe::testing::storeKeys(tree.root());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "f.threshold"), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "inner.config"), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "model:ids"), keys.end());
}

TEST(DataflowCreate, ReleasingAnElementRemovesItsKeys) {
  Tree tree;
  DataFlow* f = tree.add("test-filter", "f");
  ASSERT_EQ(dfSetDouble(f, "threshold", 2), 0);
  DataFlow* inner = tree.add("test-bin", "inner");
  ASSERT_EQ(dfSettingMap(inner, "level", "config-double", "..f.threshold"), 0);
  std::vector<std::string> keys = wwe::testing::storeKeys(tree.root());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "inner.level"), keys.end());
  wwe::df::binOps()->removeChild(tree.root(), f);
  wwe::df::binOps()->removeChild(tree.root(), inner);
  for (const std::string& key : wwe::testing::storeKeys(tree.root())) {
    EXPECT_NE(key.rfind("f.", 0), 0u) << key;
    EXPECT_NE(key.rfind("inner.", 0), 0u) << key;
  }
}

// ---------------------------------------------------------------------------------------
// Names and lookup

TEST(DataflowFind, RelativeNamesReachSiblingsAndAncestors) {
  Tree tree;
  DataFlow* a = tree.add("test-bin", "a");
  DataFlow* b = tree.add("test-bin", "b", a);
  DataFlow* c = tree.add("test-filter", "c", a);
  DataFlow* top = tree.add("test-filter", "c");
  DataFlow* x = tree.add("test-filter", "x", b);
  struct Case {
    DataFlow* from;
    const char* name;
    DataFlow* found;
  } cases[] = {{b, "x", x}, {b, ".c", c}, {b, "..c", top}, {b, nullptr, a}, {tree.root(), "a.b.x", x}, {top, ".a.b.x", x},
               {x, "..", a}, {tree.root(), "", tree.root()}, {b, ".", a}};
  for (const auto& k : cases) {
    DataFlow* found = nullptr;
    EXPECT_EQ(dfFind(k.from, k.name, &found), 0) << (k.name ? k.name : "(null)") << tree.text();
    EXPECT_EQ(found, k.found) << (k.name ? k.name : "(null)");
  }
}

TEST(DataflowFind, MissingElementsAndClimbingAboveTheTopGive20) {
  Tree tree;
  DataFlow* a = tree.add("test-bin", "a");
  tree.add("test-filter", "f", a);
  struct Case {
    DataFlow* from;
    const char* name;
    const char* text;
  } cases[] = {{a, "zz", "task.a: Element \"zz\" not found."},
               {a, "...c", "task: Element \"..c\" not found."},
               {tree.root(), "..c", "task: Element \"..c\" not found."},
               {tree.root(), "a.nothing.more", "task.a: Element \"nothing.more\" not found."}};
  for (const auto& k : cases) {
    DataFlow* found = nullptr;
    dfClearRC(tree.root());
    EXPECT_EQ(dfFind(k.from, k.name, &found), DF_RC_NOT_IN_BIN) << k.name;
    EXPECT_EQ(tree.text(), k.text);
    EXPECT_EQ(dfRC(k.from), DF_RC_NOT_IN_BIN);
  }
  DataFlow* found = nullptr;
  dfClearRC(tree.root());
  EXPECT_EQ(dfFind(a, "f.deeper", &found), DF_RC_NOT_A_BIN);
}

// ---------------------------------------------------------------------------------------
// Codes on elements and detail texts

TEST(DataflowRc, CheckRcKeepsAPendingCodeAndClearsTheTextOtherwise) {
  Tree tree;
  DataFlow* f = tree.add("test-filter", "f");
  dfSetRC(f, DF_RC_NOT_INITIALIZED);
  int rc = -1;
  EXPECT_EQ(dfCheckRC(f, &rc), 2);
  EXPECT_EQ(rc, DF_RC_NOT_INITIALIZED);
  EXPECT_EQ(dfRC(f), DF_RC_NOT_INITIALIZED);
  EXPECT_EQ(dfSetDouble(f, "threshold", 1), DF_RC_NOT_INITIALIZED);  // pending
  dfSetRC(f, 0);
  dfSetDetail(f, "old");
  EXPECT_EQ(dfCheckRC(f, &rc), 0);
  EXPECT_EQ(tree.text(), "");
  EXPECT_EQ(dfCheckRC(nullptr, &rc), 1);
  EXPECT_EQ(rc, DF_RC_INVALID_HANDLE);
  EXPECT_EQ(dfRC(nullptr), DF_RC_INVALID_HANDLE);
}

TEST(DataflowRc, ClearRcOnABinClearsEveryElementBelowIt) {
  Tree tree;
  DataFlow* a = tree.add("test-bin", "a");
  DataFlow* f = tree.add("test-filter", "f", a);
  dfSetRC(f, 7);
  dfSetRC(a, 8);
  dfClearRC(tree.root());
  EXPECT_EQ(dfRC(f), 0);
  EXPECT_EQ(dfRC(a), 0);
}

TEST(DataflowDetail, ErrorDetailFallsBackToTheRcMessageAndTextsAreCut) {
  Tree tree;
  DataFlow* a = tree.add("test-bin", "a");
  DataFlow* f = tree.add("test-filter", "f", a);
  dfClearRC(tree.root());
  dfSetRC(f, DF_RC_SETTING_NOT_FOUND);
  EXPECT_STREQ(dfErrorDetail(f), "task.a.f: Setting not found for this element.");
  dfSetRC(f, 0);
  dfClearRC(tree.root());
  EXPECT_STREQ(dfErrorDetail(f), "");
  std::string longText(400, 'x');
  EXPECT_EQ(dfSetDetail(f, "%s", longText.c_str()), 255);
  EXPECT_EQ(tree.text(), "task.a.f: " + std::string(255 - 10, 'x'));
  EXPECT_EQ(dfErrorDetail(nullptr), nullptr);
}

// ---------------------------------------------------------------------------------------
// Queries

TEST(DataflowQuery, NamesPortsSettingsChildrenAndConnections) {
  Tree tree;
  DataFlow* a = tree.add("test-bin", "a");
  DataFlow* f = tree.add("test-filter", "f", a);
  DataFlow* s = tree.add("test-source", "s", a);
  EXPECT_EQ(query(f, DF_QUERY_TYPE), Texts{"test-filter"});
  EXPECT_EQ(query(f, DF_QUERY_NAME), Texts{"f"});
  EXPECT_EQ(query(f, DF_QUERY_PATH), Texts{"a.f"});
  EXPECT_EQ(query(tree.root(), DF_QUERY_PATH), Texts{""});
  EXPECT_EQ(query(f, DF_QUERY_CATEGORY), Texts{"audio filter"});
  EXPECT_EQ(query(f, DF_QUERY_INPUTS), Texts{"audio-pcm"});
  EXPECT_EQ(query(s, DF_QUERY_INPUTS), Texts{"source:0"});
  EXPECT_EQ(query(s, DF_QUERY_OUTPUTS), Texts{});  // its only output is unnamed
  EXPECT_EQ(query(f, DF_QUERY_CONFIG_SETTINGS),
            (Texts{"threshold", "debug", "config", "spot-model"}));
  EXPECT_EQ(query(f, DF_QUERY_CONFIG_SETTINGS + 1), (Texts{"target", "callback", "skip-to-ms"}));
  EXPECT_EQ(query(f, DF_QUERY_CONFIG_SETTINGS + 2), Texts{"frame-count"});
  EXPECT_EQ(query(f, DF_QUERY_CONFIG_SETTINGS + 3), Texts{"weight"});
  EXPECT_EQ(query(f, DF_QUERY_MERGE_SETTINGS), Texts{"merge-int32"});
  EXPECT_EQ(query(a, DF_QUERY_CHILDREN), (Texts{"f", "s"}));
  int rc = 0;
  query(f, DF_QUERY_CHILDREN, &rc);
  EXPECT_EQ(rc, DF_RC_NOT_A_BIN);
  dfSetRC(f, 0);

  wwe::testing::addChannel(a, 0, "audio-pcm");
  wwe::testing::addChannel(a, 1, "out");
  wwe::testing::addConnection(a, 0, 0, 1, 0);
  wwe::testing::addConnection(a, 1, 0, 0, 0);
  EXPECT_EQ(query(a, DF_QUERY_CONNECTIONS),
            (Texts{"a/audio-pcm -> f/audio-pcm", "f/audio-pcm -> a/out"}));
  EXPECT_EQ(query(a, DF_QUERY_CATALOGUE).size(), 435u);
  query(a, 19, &rc);
  EXPECT_EQ(rc, DF_RC_INVALID_ARGUMENT);
}

TEST(DataflowQuery, KeysWithValuesAndTheirSettings) {
  Tree tree;
  DataFlow* f = tree.add("test-filter", "f");
  ASSERT_EQ(dfSetDouble(f, "threshold", 3), 0);
  ASSERT_EQ(dfSetInt(f, "debug", 1), 0);
  Texts keys = query(tree.root(), DF_QUERY_KEYS);
  EXPECT_EQ(keys, (Texts{"f.debug", "f.threshold", "model:ids"}));
  Texts settings = query(tree.root(), DF_QUERY_KEY_SETTINGS);
  // Values, plus the settings of bins (the top-level bin's own keys).
  EXPECT_NE(std::find(settings.begin(), settings.end(), "threshold"), settings.end());
  EXPECT_NE(std::find(settings.begin(), settings.end(), "config"), settings.end());
  EXPECT_EQ(std::find(settings.begin(), settings.end(), "weight"), settings.end());
}

// ---------------------------------------------------------------------------------------
// Settings

TEST(DataflowSettings, TypedReadsAndWritesAndTheirCodes) {
  Tree tree;
  DataFlow* f = tree.add("test-filter", "f");
  double d = 0;
  int32_t i = 0;
  EXPECT_EQ(dfSetDouble(f, "threshold", 0.5), 0);
  EXPECT_EQ(dfGetDouble(f, "threshold", &d), 0);
  EXPECT_EQ(d, 0.5);
  EXPECT_EQ(filterState(f)->threshold, 0.5);
  EXPECT_EQ(dfSetInt(f, "debug", -3), 0);
  EXPECT_EQ(dfGetInt(f, "debug", &i), 0);
  EXPECT_EQ(i, -3);
  EXPECT_EQ(dfGetDouble(tree.root(), "f.threshold", &d), 0);
  EXPECT_EQ(d, 0.5);
}

TEST(DataflowSettings, EveryFailureIsReportedWithItsText) {
  Tree tree;
  DataFlow* f = tree.add("test-filter", "f");
  ASSERT_EQ(dfSetInt(f, "debug", 2), 0);
  ASSERT_EQ(dfSetDouble(f, "threshold", 4), 0);
  double d = 0;
  int32_t i = 0;
  struct Case {
    const char* what;
    int (*call)(DataFlow*);
    int rc;
    const char* text;
  } cases[] = {
      {"type", [](DataFlow* e) { double v; return dfGetDouble(e, "debug", &v); }, DF_RC_WRONG_TYPE,
       "task.f: Setting \"debug\" requires an integer, not a double."},
      {"result", [](DataFlow* e) { return dfSetDouble(e, "frame-count", 1); }, DF_RC_READ_ONLY,
       "task.f: Setting \"frame-count\" is read-only."},
      {"missing", [](DataFlow* e) { int32_t v; return dfGetInt(e, "nothing", &v); },
       DF_RC_SETTING_NOT_FOUND, "task.f: Setting \"nothing\" not found."},
      {"no value", [](DataFlow* e) { int32_t v; return dfGetInt(e, "merge-int32", &v); },
       DF_RC_NO_VALUE, "task.f: Setting \"merge-int32\" has no value."},
      {"refused", [](DataFlow* e) { return dfSetDouble(e, "threshold", -1); }, DF_RC_OUT_OF_RANGE,
       "task.f: threshold value must be >= 0, not -1."},
      {"string", [](DataFlow* e) { return dfSetString(e, "debug", "x"); }, DF_RC_WRONG_TYPE,
       "task.f: Setting \"debug\" requires an integer, not a ref-counted pointer."},
      {"info", [](DataFlow* e) { return dfSettingInfo(e, "nothing", nullptr, nullptr); },
       DF_RC_SETTING_NOT_FOUND, "task.f: Setting \"nothing\" not found."},
      {"null name", [](DataFlow* e) { int32_t v; return dfGetInt(e, nullptr, &v); },
       DF_RC_INVALID_ARGUMENT, ""},
  };
  for (const auto& c : cases) {
    dfClearRC(tree.root());
    EXPECT_EQ(c.call(f), c.rc) << c.what;
    EXPECT_EQ(tree.text(), c.text) << c.what;
    EXPECT_EQ(dfRC(f), c.rc) << c.what;
  }
  dfClearRC(tree.root());
  // The refused write left the previous value.
  EXPECT_EQ(dfGetDouble(f, "threshold", &d), 0);
  EXPECT_EQ(d, 4);
  EXPECT_EQ(dfGetInt(f, "debug", &i), 0);
  EXPECT_EQ(i, 2);
  uint32_t kind = 9;
  uint32_t type = 9;
  EXPECT_EQ(dfSettingInfo(f, "weight", &kind, &type), 0);
  EXPECT_EQ(kind, static_cast<uint32_t>(DF_KIND_ON_DEMAND));
  EXPECT_EQ(type, static_cast<uint32_t>(DF_TYPE_DOUBLE));
}

TEST(DataflowSettings, ResultsAndOnDemandValuesComeFromTheElementOnEveryRead) {
  Tree tree;
  DataFlow* f = tree.add("test-filter", "f");
  wwe::testing::setNeedsInit(tree.root(), false);
  double d = 0;
  EXPECT_EQ(dfGetDouble(f, "frame-count", &d), 0);
  EXPECT_EQ(d, 1);
  EXPECT_EQ(dfGetDouble(f, "frame-count", &d), 0);
  EXPECT_EQ(d, 2);
  EXPECT_EQ(dfGetDouble(f, "weight", &d), 0);
  EXPECT_EQ(d, 0.25);
  EXPECT_EQ(dfSetDouble(f, "weight", 0.75), 0);
  EXPECT_EQ(dfGetDouble(f, "weight", &d), 0);
  EXPECT_EQ(d, 0.75);
  Texts keys = query(tree.root(), DF_QUERY_KEYS);
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "f.frame-count"), keys.end());
}

TEST(DataflowSettings, ConfigurationPointersAreHandedOverAndReadBackOnlyFromTheElement) {
  Tree tree;
  DataFlow* f = tree.add("test-filter", "f");
  void* model = rcRetain(rcAlloc(16, nullptr));
  EXPECT_EQ(dfSetRcPtr(f, "spot-model", model), 0);
  EXPECT_EQ(filterState(f)->model, model);
  EXPECT_EQ(rcRefCount(model), 2);  // the test and the element; the store keeps none
  void* back = nullptr;
  EXPECT_EQ(dfGetRcPtr(f, "spot-model", &back), 0);
  EXPECT_EQ(back, model);
  EXPECT_EQ(rcRefCount(model), 2);
  Texts keys = query(tree.root(), DF_QUERY_KEYS);
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "f.spot-model"), keys.end());
  rcRelease(model);
}

TEST(DataflowSettings, ObjectsOwnershipAndAcceptableTypes) {
  Tree tree;
  DataFlow* f = tree.add("test-filter", "f");
  ASSERT_EQ(dfSetString(f, "config", "hello"), 0);
  CntrObject* object = nullptr;
  ASSERT_EQ(dfGetObject(f, "config", &object), 0);
  ASSERT_NE(object, nullptr);
  EXPECT_STREQ(object->def->name, "keyed/string");
  auto* text = static_cast<KeyedString*>(object->data);
  EXPECT_STREQ(text->key, "key");
  EXPECT_EQ(text->keyLength, 4u);
  EXPECT_STREQ(text->value, "hello");
  EXPECT_EQ(text->valueLength, 6u);
  EXPECT_EQ(rcRefCount(object), 2);  // the store and the element
  EXPECT_EQ(filterState(f)->config, object);

  ASSERT_EQ(dfSetString(f, "config", nullptr), 0);
  ASSERT_EQ(dfGetObject(f, "config", &object), 0);
  EXPECT_EQ(static_cast<KeyedString*>(object->data)->valueLength, 0u);
  EXPECT_EQ(static_cast<KeyedString*>(object->data)->value, nullptr);

  const Cntr_Def* s16 = nullptr;
  Cntr_DefFind(nullptr, "keyed/s16", &s16);
  EXPECT_EQ(dfSetObject(f, "config", Cntr_ObjCreate(nullptr, s16, nullptr)), DF_RC_WRONG_TYPE);
  EXPECT_EQ(tree.text(), "task.f: Object \"keyed/s16\" is not valid for setting \"config\"");
  dfClearRC(tree.root());
  void* notAnObject = rcAlloc(4, nullptr);
  EXPECT_EQ(dfSetObject(f, "config", static_cast<CntrObject*>(notAnObject)), DF_RC_WRONG_TYPE);
  dfClearRC(tree.root());
  EXPECT_EQ(dfSetObject(f, "config", nullptr), 0);
  EXPECT_EQ(dfGetObject(f, "config", &object), 0);
  EXPECT_EQ(object, nullptr);
}

TEST(DataflowSettings, UnsetTellsTheOwner) {
  Tree tree;
  DataFlow* f = tree.add("test-filter", "f");
  ASSERT_EQ(dfSetInt(f, "debug", 4), 0);
  filterState(f)->changes.clear();
  EXPECT_EQ(dfUnset(f, "debug"), 0);
  EXPECT_EQ(filterState(f)->changes, Texts{"debug-"});
  int32_t i = 0;
  EXPECT_EQ(dfGetInt(f, "debug", &i), DF_RC_NO_VALUE);
  dfClearRC(tree.root());
  EXPECT_EQ(dfUnset(f, "nothing"), DF_RC_SETTING_NOT_FOUND);
}

TEST(DataflowSettings, ReadsOfRuntimeResultOnDemandAndMergeSettingsInitialiseTheTree) {
  struct Case {
    const char* name;
    uint32_t type;
    bool initialises;
  } cases[] = {{"skip-to-ms", DF_TYPE_DOUBLE, true},  {"frame-count", DF_TYPE_DOUBLE, true},
               {"weight", DF_TYPE_DOUBLE, true},      {"merge-int32", DF_TYPE_INT32, true},
               {"threshold", DF_TYPE_DOUBLE, false},  {"model:ids", DF_TYPE_RCPTR, false}};
  for (const auto& c : cases) {
    Tree tree;
    DataFlow* f = tree.add("test-filter", "f");
    ASSERT_EQ(dfSetDouble(f, "threshold", 1), 0);
    ASSERT_EQ(dfSetDouble(f, "skip-to-ms", 1), 0);  // writes never initialise
    ASSERT_EQ(dfSetInt(f, "merge-int32", 1), 0);
    EXPECT_EQ(wwe::testing::binInits(tree.root()), 0);
    wwe::testing::setNeedsInit(tree.root(), true);
    DataFlowValue value{};
    DataFlow* owner = std::strcmp(c.name, "model:ids") == 0 ? tree.root() : f;
    EXPECT_EQ(wwe::df::readSetting(owner, c.name, c.type, &value), 0) << c.name;
    EXPECT_EQ(wwe::testing::binInits(tree.root()), c.initialises ? 1 : 0) << c.name;
    EXPECT_EQ(filterState(f)->inits, c.initialises ? 1 : 0) << c.name;
  }
}

TEST(DataflowSettings, HandlersAreBoundCalledAndUnbound) {
  Tree tree;
  DataFlow* f = tree.add("test-filter", "f");
  EXPECT_EQ(dfCallHandler(f, "callback"), 0);  // nothing bound
  EXPECT_EQ(dfRC(f), 0);
  struct Seen {
    DataFlow* root = nullptr;
    std::string key;
    int calls = 0;
    int released = 0;
  } seen;
  DataFlowCallback* callback = dfCallbackNew(
      [](DataFlow* root, const char* key, void* data) {
        auto* s = static_cast<Seen*>(data);
        s->root = root;
        s->key = key;
        ++s->calls;
        return s->calls == 1 ? 0 : DF_RC_STOP;
      },
      [](void* data) { ++static_cast<Seen*>(data)->released; }, &seen);
  ASSERT_NE(callback, nullptr);
  EXPECT_EQ(dfCallbackNew(nullptr, nullptr, nullptr), nullptr);
  ASSERT_EQ(dfSetHandler(f, "callback", callback), 0);
  EXPECT_EQ(dfCallHandler(f, "callback"), 0);
  EXPECT_EQ(seen.root, tree.root());
  EXPECT_EQ(seen.key, "callback");
  EXPECT_EQ(dfCallHandler(f, "callback"), DF_RC_STOP);
  EXPECT_EQ(dfRC(f), DF_RC_STOP);
  dfClearRC(tree.root());
  EXPECT_EQ(seen.released, 0);
  ASSERT_EQ(dfSetHandler(f, "callback", nullptr), 0);
  EXPECT_EQ(seen.released, 1);
  EXPECT_EQ(dfCallHandler(f, "callback"), 0);
  EXPECT_EQ(dfSetHandler(f, "nothing", dfCallbackNew([](DataFlow*, const char*, void*) { return 0; },
                                                     nullptr, nullptr)),
            DF_RC_SETTING_NOT_FOUND);
  dfClearRC(tree.root());
  ASSERT_EQ(dfSetString(f, "callback", "not a handler"), 0);
  EXPECT_EQ(dfCallHandler(f, "callback"), DF_RC_WRONG_TYPE);
}

TEST(DataflowSettings, UnsubscribeClearsTheCallerPointerWhenTheStoreHeldTheLastReference) {
  Tree tree;
  DataFlow* f = tree.add("test-filter", "f");
  KvCallback* watcher = kvCallbackNew([](KvStore*, int, const char*, void*, void*) { return 0; },
                                      nullptr, nullptr);
  ASSERT_EQ(kvStoreSubscribe(f->store, "f.debug", watcher), KV_RC_OK);
  EXPECT_EQ(dfUnsubscribe(f, "debug", &watcher), 0);
  EXPECT_EQ(watcher, nullptr);
  KvCallback* unknown = kvCallbackNew([](KvStore*, int, const char*, void*, void*) { return 0; },
                                      nullptr, nullptr);
  KvCallback* held = static_cast<KvCallback*>(rcRetain(unknown));
  EXPECT_EQ(dfUnsubscribe(f, "debug", &held), DF_RC_NOT_APPLIED);
  EXPECT_EQ(tree.text(), "task.f: Unsubscribe failed: Subscription not found.");
  EXPECT_EQ(held, unknown);
  rcRelease(held);
}

// ---------------------------------------------------------------------------------------
// Setting maps

TEST(DataflowSettingMap, EntriesAreDeclaredOnceAndMustStayConsistent) {
  Tree tree;
  DataFlow* f = tree.add("test-filter", "f");
  DataFlow* root = tree.root();
  EXPECT_EQ(dfSettingMap(root, "own", "config-int32", nullptr), 0);
  EXPECT_EQ(dfSettingMap(root, "own", "config-int32", nullptr), 0);  // repeated: accepted
  EXPECT_EQ(dfSetInt(root, "own", 5), 0);
  EXPECT_EQ(dfSettingMap(root, "level", "config-double", "f.threshold"), 0);
  EXPECT_EQ(dfSettingMap(root, "level", "config-double", "f.threshold"), 0);
  struct Case {
    const char* name;
    const char* setting;
    const char* target;
    int rc;
    const char* text;
  } cases[] = {
      {"level", "config-double", nullptr, DF_RC_WRONG_TYPE,
       "task: A mapping for setting \"level\" exists - cannot add NULL."},
      {"level", "config-int32", "f.debug", DF_RC_WRONG_TYPE,
       "task: Setting map is not consitent, previous: \"config-double\", new: \"config-int32\"\n"},
      {"x", "no-such", nullptr, DF_RC_SETTING_NOT_FOUND, "task: Setting \"no-such\" not found."},
      {nullptr, "config-int32", nullptr, DF_RC_INVALID_ARGUMENT, "task: name argument must not be NULL"},
      {"x", nullptr, nullptr, DF_RC_INVALID_ARGUMENT, "task: setting argument must not be NULL"},
  };
  for (const auto& c : cases) {
    dfClearRC(root);
    EXPECT_EQ(dfSettingMap(root, c.name, c.setting, c.target), c.rc);
    EXPECT_EQ(tree.text(), c.text);
  }
  dfClearRC(root);
  EXPECT_EQ(dfSettingMap(f, "x", "config-int32", nullptr), DF_RC_NOT_A_BIN);
  dfClearRC(root);
  Texts config = query(root, DF_QUERY_CONFIG_SETTINGS);
  EXPECT_EQ(config, (Texts{"config", "threaded", "own", "level"}));
}

TEST(DataflowSettingMap, AliasWritesFanOutAndStopAtTheFirstRefusal) {
  Tree tree;
  DataFlow* f = tree.add("test-filter", "f");
  DataFlow* g = tree.add("test-filter", "g");
  DataFlow* h = tree.add("test-filter", "h");
  DataFlow* root = tree.root();
  ASSERT_EQ(dfSettingMap(root, "level", "config-double", "f.threshold"), 0);
  ASSERT_EQ(dfSettingMap(root, "level", "config-double", "g.threshold"), 0);
  ASSERT_EQ(dfSettingMap(root, "level", "config-double", "h.threshold"), 0);
  EXPECT_EQ(dfSetDouble(root, "level", 2), 0);
  EXPECT_EQ(filterState(f)->threshold, 2);
  EXPECT_EQ(filterState(h)->threshold, 2);
  filterState(g)->threshold = 2;
  // g refuses negative values: f takes the value, h never sees it.
  ASSERT_EQ(dfSetDouble(h, "threshold", 3), 0);
  EXPECT_EQ(dfSetDouble(root, "level", -1), DF_RC_OUT_OF_RANGE);
  EXPECT_EQ(tree.text(), "task.f: threshold value must be >= 0, not -1.");
  dfClearRC(root);
  double d = 0;
  EXPECT_EQ(dfGetDouble(root, "level", &d), 0);
  EXPECT_EQ(d, 2);  // the refused write left the bin's value
  EXPECT_EQ(filterState(h)->threshold, 3);
}

TEST(DataflowSettingMap, ResultAliasesAndReadThroughAliasesAskTheirTargets) {
  Tree tree;
  DataFlow* f = tree.add("test-filter", "f");
  DataFlow* root = tree.root();
  wwe::testing::setNeedsInit(root, false);
  ASSERT_EQ(dfSettingMap(root, "frames", "result-double", "nothing.here"), 0);
  ASSERT_EQ(dfSettingMap(root, "frames", "result-double", "f.frame-count"), 0);
  double d = 0;
  EXPECT_EQ(dfGetDouble(root, "frames", &d), 0);
  EXPECT_EQ(d, 1);

  ASSERT_EQ(dfSetDouble(f, "threshold", 6), 0);
  ASSERT_EQ(dfSettingMap(root, "limit", "config-double", "f.threshold"), 0);
  ASSERT_EQ(wwe::df::markReadThrough(root, "limit"), 0);
  EXPECT_EQ(dfGetDouble(root, "limit", &d), 0);
  EXPECT_EQ(d, 6);
  ASSERT_EQ(dfSettingMap(root, "lost", "config-double", "f.nothing"), 0);
  ASSERT_EQ(wwe::df::markReadThrough(root, "lost"), 0);
  EXPECT_EQ(dfGetDouble(root, "lost", &d), DF_RC_NO_VALUE);
}

TEST(DataflowSettingMap, OwnersAndRequiredConfigurationAreNamedAsTheBinPublishesThem) {
  Tree tree;
  DataFlow* a = tree.add("test-bin", "a");
  DataFlow* f = tree.add("test-filter", "f", a);
  ASSERT_EQ(dfSettingMap(a, "inner-model", "config-rcptr", "f.spot-model"), 0);
  ASSERT_EQ(dfSettingMap(tree.root(), "model", "config-rcptr", "a.inner-model"), 0);
  const char* local = nullptr;
  EXPECT_EQ(dfSettingOwner(f, "spot-model", &local), tree.root());
  EXPECT_STREQ(local, "model");
  EXPECT_EQ(dfSettingOwner(f, "threshold", &local), f);
  EXPECT_STREQ(local, "threshold");

  int rc = 0;
  EXPECT_EQ(dfHasConfig(f, "merge-int32", &rc), 0);
  EXPECT_EQ(rc, DF_RC_CONFIG_MISSING);
  EXPECT_EQ(tree.text(), "task.a.f: Configuration for \"merge-int32\" not found.");
  ASSERT_EQ(dfSetInt(f, "merge-int32", 1), 0);
  EXPECT_EQ(dfHasConfig(f, "merge-int32", &rc), 1);
  EXPECT_EQ(dfSettingMap(a, "cfg", "config-object", "f.config"), 0);
  EXPECT_EQ(dfSettingMap(tree.root(), "task-config", "config-object", "a.cfg"), 0);
  EXPECT_EQ(dfHasConfig(f, "config", &rc), 0);
  EXPECT_EQ(tree.text(), "task: Configuration for \"task-config\" not found.");
  EXPECT_EQ(dfSettingDetail(f, "config", "needs %d", 3), 25);
  EXPECT_EQ(tree.text(), "task: task-config needs 3");
}

TEST(DataflowSettingMap, SdkVersionIsOnlyEverRaised) {
  Tree tree;
  DataFlow* root = tree.root();
  ASSERT_EQ(dfSettingMap(root, "min-sdk-version", "header-info", nullptr), 0);
  struct Step {
    const char* version;
    const char* after;
  } steps[] = {{"6.11.0", "6.11.0"}, {"6.12.0", "6.12.0"}, {"6.11.5", "6.12.0"},
               {"not-a-version", "6.12.0"}, {"7.0.0", "7.0.0"}};
  for (const auto& s : steps) {
    EXPECT_EQ(dfRequireSdkVersion(root, s.version), 0) << s.version;
    CntrObject* object = nullptr;
    ASSERT_EQ(dfGetObject(root, "min-sdk-version", &object), 0);
    EXPECT_STREQ(static_cast<KeyedString*>(object->data)->value, s.after) << s.version;
  }
}

}  // namespace
