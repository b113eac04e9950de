// Models with unique states and remapped char nets: repeated outputs become new outputs that
// the deep net answers exactly like their sources; specials and aliases move up; the argument
// checks print their lines; a char net remapped onto names in another order gives the same
// scores for every state name.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wakeword/frontend/tests/ElementTesting.h"
#include "wakeword/search/enroll/tests/EnrollTesting.h"
#include "wakeword/search/enroll/wwe_enroll.h"
#include "wakeword/search/testing/search_testing.h"

namespace {

using namespace wwsearch::testing;
using namespace wwenroll::testing;


// An inventory of `real` real states ("p0-C", ...; ".pau-C" is one of them).
OwnedNames inventory(uint32_t real) {
  std::vector<std::string> phones;
  // One phone fewer than asked for, since phoneInventory adds the pause unit's state itself: real
  // = 40 gives p0 to p38 and ".pau-C".
  for (uint32_t k = 0; k + 1 < real; ++k) phones.push_back("p" + std::to_string(k));
  OwnedNames names(buildNames(phoneInventory(phones)));
  EXPECT_EQ(names->realStateCount, real);
  return names;
}

// A chain of states whose state k uses output outputs[k].
OwnedSearch chain(const Names* names, const std::vector<uint16_t>& outputs) {
  // The output count is the real states plus three specials, so 40 real states give 43 outputs.
  SearchSpec spec = chainSpec(static_cast<uint32_t>(outputs.size()), static_cast<uint16_t>(names->realStateCount + 3), true);
  spec.models.clear();
  for (size_t k = 0; k < outputs.size(); ++k) {
    // A model of its own for each state, even where two states name the same output. Sharing
    // therefore shows in the output indices and not in the model indices.
    spec.models.push_back({1, 20, outputs[k], outputs[k], 0});
    spec.states[k].model = static_cast<uint16_t>(k);
  }
  // Ties the search to these names by checksum; the unique-state copy must carry the checksum of
  // its new names instead.
  spec.namesCRC = namesCRC(names);
  return OwnedSearch(buildSearch(spec));
}

// The net's Q10 log outputs for a fixed input.
std::vector<int16_t> forward(const DnnCC* net) {
  DnnNet* handle = dnnInitC(net);
  EXPECT_NE(handle, nullptr);
  std::vector<int16_t> input(dnnNumInputs(handle), 0), output(dnnNumOutputs(handle), 0);
  // Inputs cycle through -1400, -700, 0, 700 and 1400. Two runs of forward see identical input and
  // can be compared exactly.
  for (size_t k = 0; k < input.size(); ++k) input[k] = static_cast<int16_t>(700 * static_cast<int>(k % 5) - 1400);
  DnnVector in{0, input.data()}, out{0, output.data()};
  dnnThink(handle, &in, &out, nullptr);
  dnnFree(handle);
  return output;
}

// Owns everything one call hands back. After a refusal the owners hold null and the map is empty,
// so a test must check rc before it dereferences them.
struct Unique {
  int rc;
  OwnedSearch search;
  OwnedNames names;
  OwnedDeep net;
  std::vector<int32_t> map;
};
// Runs the deep-net path only: the char net and its output are null, which the argument checks
// accept as long as the deep pair is given.
Unique makeUnique(const SearchModel* s, const Names* n, const DnnCC* net, int unique = 1) {
  SearchModel* os = nullptr;
  Names* on = nullptr;
  DnnCC* onet = nullptr;
  int32_t* map = nullptr;
  uint32_t count = 0;
  // The braces matter: a braced list is evaluated left to right, so the call has filled os, on and
  // onet before the owners take them. With a parenthesized argument list the order would not be
  // guaranteed.
  Unique u{getModelWithUniqueStates(0, unique, s, n, nullptr, net, &os, &on, nullptr, &onet, &map, &count), OwnedSearch(os),
           OwnedNames(on), OwnedDeep(onet), {}};
  if (map != nullptr) u.map.assign(map, map + count);
  memFree(map);
  return u;
}

TEST(UniqueStates, RepeatedOutputsBecomeNewOutputsTheNetAnswersLikeTheirSources) {
  OwnedNames names = inventory(40);
  OwnedDeep net(wwe::element::testing::seededNet({6, 12, 40}, 50));
  //                             state: 0  1  2  3  4  5  6  7  8  9
  OwnedSearch search = chain(names.get(), {0, 1, 7, 3, 4, 5, 6, 8, 9, 7});
  Unique u = makeUnique(search.get(), names.get(), net.get());
  ASSERT_EQ(u.rc, 0);
  // States claim outputs in index order. State 2 claims output 7 first and keeps it; state 9 finds
  // it taken and gets the next free number, 40, the old count of real states.
  EXPECT_EQ(u.map, (std::vector<int32_t>{0, 1, 7, 3, 4, 5, 6, 8, 9, 40}));
  EXPECT_EQ(u.names->realStateCount, 41);
  EXPECT_EQ(u.names->stateCount, names->stateCount + 1);
  // The new name is the source state's name, the suffix and the new output number.
  EXPECT_STREQ(namesStateName(u.names.get(), 40), (std::string(namesStateName(names.get(), 7)) + ":NEW40").c_str());
  // The specials (and every unit's reference to them) moved from 40-42 to 41-43.
  for (uint16_t k = 0; k < 3; ++k) {
    // Counted back from the end of the state list, because the specials come last, after any
    // aliases.
    const uint16_t before = static_cast<uint16_t>(names->stateCount - 3 + k);
    EXPECT_STREQ(namesStateName(u.names.get(), before + 1), namesStateName(names.get(), before));
  }
  const uint16_t garbage = namesIndexOf(names.get(), ".garbage");
  EXPECT_EQ(namesIndexOf(u.names.get(), ".garbage"), garbage + 1);
  // 43 outputs before, plus the one copy.
  EXPECT_EQ(u.search->outputCount, 44);
  // State 9 moves to a fresh model, while state 2 keeps its own and still points at 7.
  EXPECT_EQ(u.search->models[u.search->stateModel[9]].outputIndex, 40);
  EXPECT_EQ(u.search->models[u.search->stateModel[2]].outputIndex, 7);
  EXPECT_EQ(u.search->namesCRCs[0], namesCRC(u.names.get()));
  char why[256] = "";
  EXPECT_EQ(namesValidate(u.names.get(), why, sizeof why), 0) << why;
  EXPECT_EQ(searchValidate(u.search.get(), why, sizeof why), 0) << why;

  // The copied unit answers bit for bit like its source.
  const std::vector<int16_t> after = forward(u.net.get());
  // Stops here on a wrong size, since the next check indexes output 40.
  ASSERT_EQ(after.size(), 41u);
  EXPECT_EQ(after[40], after[7]);

  // All distinct: the same outputs back, no new names, the net unchanged.
  OwnedSearch distinct = chain(names.get(), {0, 1, 2, 3, 4});
  // With nothing repeated no output is appended, but the call still returns separate copies, which
  // the result owns.
  Unique same = makeUnique(distinct.get(), names.get(), net.get());
  ASSERT_EQ(same.rc, 0);
  EXPECT_EQ(same.map, (std::vector<int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(same.names->stateCount, names->stateCount);
  EXPECT_EQ(forward(same.net.get()), forward(net.get()));
}

TEST(UniqueStates, ArgumentChecksPrintTheirLines) {
  OwnedNames names = inventory(8);
  // Output 1 is repeated, so the last case below has a real copy to make when it reaches the char
  // net.
  OwnedSearch search = chain(names.get(), {0, 1, 1});
  OwnedDeep deep(wwe::element::testing::seededNet({4, 6, 8}, 3));
  auto f = wwe::dnn::testing::seeded({4, 6, 8}, {3, 0, 0}, {1, 0, 0}, 4);
  OwnedDeep charShape(dnnFToC(f.get()));
  OwnedChar charNet(dnnCToCnnC(charShape.get()));
  ASSERT_NE(charNet, nullptr);
  SearchModel* os = nullptr;
  Names* on = nullptr;
  DnnCC* od = nullptr;
  CnnC* oc = nullptr;
  int32_t* map = nullptr;
  uint32_t count = 0;
  const SearchModel* s = search.get();
  const Names* n = names.get();
  // Each case passes the checks that come before its own, so the printed line and code belong to
  // exactly one check. The lambdas share the output pointers by reference.
  const struct {
    const char* line;
    int rc;
    std::function<int()> call;
  } cases[] = {
      {"called getNewModel() with NULL pointer(s) (1)\n", -1,
       [&] { return getModelWithUniqueStates(0, 1, s, nullptr, nullptr, deep.get(), &os, &on, nullptr, &od, nullptr, nullptr); }},
      {"called getNewModel() with NULL pointer(s) (2)\n", -2,
       [&] { return getModelWithUniqueStates(0, 1, s, n, nullptr, deep.get(), nullptr, &on, nullptr, &od, nullptr, nullptr); }},
      {"called getNewModel() with two acoustic model inputs\n", -3,
       [&] { return getModelWithUniqueStates(0, 1, s, n, charNet.get(), deep.get(), &os, &on, &oc, &od, nullptr, nullptr); }},
      {"called getNewModel() with NULL cnn acoustic model output\n", -4,
       [&] { return getModelWithUniqueStates(0, 1, s, n, charNet.get(), nullptr, &os, &on, nullptr, &od, nullptr, nullptr); }},
      {"called getNewModel() with NULL dnn acoustic model output\n", -4,
       [&] { return getModelWithUniqueStates(0, 1, s, n, nullptr, deep.get(), &os, &on, &oc, nullptr, nullptr, nullptr); }},
      {"called getNewModel() with conflicting input for modelMap\n", -5,
       [&] { return getModelWithUniqueStates(0, 1, s, n, nullptr, deep.get(), &os, &on, nullptr, &od, &map, nullptr); }},
      // A char net cannot be made unique: a code instead of ending the process.
      {"ERROR: netC code not yet implemented\n", -6,
       [&] { return getModelWithUniqueStates(0, 1, s, n, charNet.get(), nullptr, &os, &on, &oc, nullptr, &map, &count); }},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.call(), c.rc) << c.line;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    // Results are assigned only after every step has succeeded, so even the char net case, which
    // fails late, leaves the pointer null.
    EXPECT_EQ(os, nullptr);
  }
}

TEST(RemapOutputs, NetFollowsTheOtherNamesOrderAndRefusesUnknownStates) {
  OwnedNames mine(buildNames(phoneInventory({"aa", "bb", "cc", "dd"})));
  OwnedNames theirs(buildNames(phoneInventory({"dd", "aa", "cc", "bb"})));
  OwnedNames stranger(buildNames(phoneInventory({"aa", "zz", "cc", "dd"})));
  auto f = wwe::dnn::testing::seeded({5, 7, mine->realStateCount}, {3, 0, 0}, {1, 0, 0}, 9);
  OwnedDeep shape(dnnFToC(f.get()));
  OwnedChar net(dnnCToCnnC(shape.get()));
  ASSERT_NE(net, nullptr);
  OwnedChar remapped(cnnCRemapOutputs(net.get(), mine.get(), theirs.get()));
  ASSERT_NE(remapped, nullptr);
  auto scores = [](const CnnC* c) {
    CnnNet* h = cnnInit(c);
    EXPECT_NE(h, nullptr);
    std::vector<int16_t> in(c->sizes[0] - 1), out(c->sizes[2]);
    // Distinct inputs in steps of 1000 from -1500, the same for both nets.
    for (size_t k = 0; k < in.size(); ++k) in[k] = static_cast<int16_t>(1000 * static_cast<int>(k) - 1500);
    cnnThink(h, in.data(), out.data(), nullptr);
    cnnFree(h);
    return out;
  };
  const std::vector<int16_t> before = scores(net.get()), after = scores(remapped.get());
  ASSERT_EQ(after.size(), theirs->realStateCount);
  for (uint16_t i = 0; i < theirs->realStateCount; ++i) {
    const char* name = namesStateName(theirs.get(), i);
    // Output i of the remapped net follows the order of theirs, so its counterpart is found by
    // name in mine, not by position.
    EXPECT_EQ(after[i], before[namesIndexOf(mine.get(), name)]) << name;
  }
  testing::internal::CaptureStderr();
  // The target's "zz" has no counterpart among the names the net was trained on.
  EXPECT_EQ(cnnCRemapOutputs(net.get(), mine.get(), stranger.get()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Category not found\n");
  EXPECT_NE(OwnedChar(cnnCRemapOutputs(net.get(), theirs.get(), mine.get())), nullptr);  // same states, other order
  OwnedNames bigger(buildNames(phoneInventory({"aa", "bb", "cc", "dd", "ee"})));
  // The net has five outputs, four phones and the pause, but these names have six real states. The
  // count alone refuses it, although every target state could be found.
  EXPECT_EQ(cnnCRemapOutputs(net.get(), bigger.get(), mine.get()), nullptr) << "outputs must be the names' states";
}

}  // namespace
