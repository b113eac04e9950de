// The parameter file of `wwe-adapt taskgen`.

#include "tools/AdaptTaskParams.h"

#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>

namespace tools::adapt {

namespace {

// Whitespace-separated words of a line.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Accepts a word only if all of it is a decimal number in range: "12x" and "1.5" stop early, "+5"
// does not start a number, and a value beyond 64 bits sets the error code. The output is untouched
// on failure.
bool parseInt(const std::string& word, int64_t low, int64_t high, int64_t* out) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec != std::errc() || end != word.data() + word.size() || v < low || v > high) return false;
  *out = v;
  return true;
}

}  // namespace

// Fields not set here keep the struct's defaults, so within training runs 4 epochs and across
// training 8.
AdaptTraining bankTraining() {
  AdaptTraining t;
  t.within = 20;
  t.across = 160;
  t.acrossIterations = 8;
  t.silencePercent = 30;
  t.entryOffset = -3000;
  return t;
}

// Without a bank, across stays 0 and only the within-user frame count is raised from its default.
AdaptTraining defaultTraining(bool hasBank) {
  if (hasBank) return bankTraining();
  AdaptTraining t;
  t.within = 20;
  return t;
}

// Fills a record that owns nothing: the phone text belongs to the training and the one-entry noise
// index list is the caller's cleanSet, set to 0 here. Do not pass a temporary training.
AdaptParamsTrig adaptParamsOf(const AdaptTraining& training, int32_t* cleanSet) {
  *cleanSet = 0;
  AdaptParamsTrig p{};
  p.ignorePhones = const_cast<char*>(training.ignore.c_str());
  // Counts the terminator, so the default ".pau" gives 5.
  p.ignorePhonesLength = static_cast<uint32_t>(training.ignore.size() + 1);
  p.noiseIndexCount = 1, p.noiseIndexes = cleanSet;
  p.sampPerCatWithin = training.within, p.sampPerCatMinWithin = training.withinMin;
  p.learnRateWithin = training.withinRate, p.iterationsWithin = training.withinIterations;
  p.sampPerCatAcross = training.across, p.sampPerCatMinAcross = training.acrossMin;
  p.learnRateAcross = training.acrossRate, p.iterationsAcross = training.acrossIterations;
  p.silPercent = training.silencePercent;
  p.paramAOffset = training.entryOffset;
  p.paramB = training.garbage;
  p.useFeat = 1;
  p.durMinFactor = 512, p.durMaxFactor = 256;  // durations as the task has them
  p.randFactor = 410;
  p.learnDecay = 8192;
  p.errorFunction = 1;
  p.layers = 2;
  return p;
}

// Drives each line through a table that maps a key to its value count, range and destination.
// Values are checked before they are stored, and the first bad line ends the parse, so a caller
// never gets half-filled parameters.
std::optional<TaskParams> parseTaskParams(const std::string& text, const std::string& source, std::string* error) {
  TaskParams params;
  constexpr int64_t kMin32 = std::numeric_limits<int32_t>::min(), kMax32 = std::numeric_limits<int32_t>::max();
  // Each key: how many values it takes (-1 any number, at least one) and where they go.
  struct Key {
    // A key fills either numbers or text. Text keys leave numbers empty and their range unused, so
    // the text case must be handled before numbers is called.
    int count;
    int64_t low, high;
    std::function<void(const std::vector<int64_t>&)> numbers;
    std::string* text;
  };
  auto list = [](std::vector<int32_t>* to) {
    return [to](const std::vector<int64_t>& v) { to->assign(v.begin(), v.end()); };
  };
  // The narrowing cast loses nothing because the keys using it have the range 0-65535, checked
  // before the setter runs: "quality 70000" is rejected.
  auto u16 = [](uint16_t* to) { return [to](const std::vector<int64_t>& v) { *to = static_cast<uint16_t>(v[0]); }; };
  // Creates the training on first use and returns the same one afterwards, so adapt-* keys may
  // come in any order. It starts from the struct's defaults, not from bankTraining():
  // "adapt-entry-offset" alone leaves both frame counts at 0.
  auto training = [&params]() -> AdaptTraining& {
    if (!params.training) params.training = AdaptTraining{};
    return *params.training;
  };
  std::string ignore;
  int64_t silence = 0;  // percent of the background, checked once the line is read
  const std::map<std::string, Key> keys = {
      {"object-version", {1, 0, 65535, u16(&params.objectVersion), nullptr}},
      {"sv-method", {1, 0, 65535, u16(&params.svMethod), nullptr}},
      {"search", {-1, kMin32, kMax32, list(&params.search), nullptr}},
      {"phonerec", {5, kMin32, kMax32, list(&params.phonerec), nullptr}},
      {"enroll", {-1, kMin32, kMax32, list(&params.enroll), nullptr}},
      {"check", {2, kMin32, kMax32,
                 [&params](const std::vector<int64_t>& v) {
                   // The two lists grow together, so index i in both is the same check, in file
                   // order.
                   params.checkNumerators.push_back(static_cast<int32_t>(v[0]));
                   params.checkDenominators.push_back(static_cast<int32_t>(v[1]));
                 },
                 nullptr}},
      {"quality", {1, 0, 65535, u16(&params.quality), nullptr}},
      {"vowels", {-1, 0, 0, nullptr, &params.vowels}},
      {"repetition-phones", {-1, 0, 0, nullptr, &params.repetitionPhones}},
      {"pauses", {-1, 0, 0, nullptr, &params.pauses}},
      {"text4", {-1, 0, 0, nullptr, &params.text4}},
      {"noise-levels", {-1, -200, 200, list(&params.noiseLevelsDb), nullptr}},
      {"adapt-within", {4, 0, 65535,
                        [&training](const std::vector<int64_t>& v) {
                          AdaptTraining& t = training();
                          t.within = static_cast<uint32_t>(v[0]), t.withinMin = static_cast<uint32_t>(v[1]);
                          t.withinRate = static_cast<uint16_t>(v[2]), t.withinIterations = static_cast<uint16_t>(v[3]);
                        },
                        nullptr}},
      {"adapt-across", {5, 0, 65535,
                        [&training, &silence](const std::vector<int64_t>& v) {
                          AdaptTraining& t = training();
                          t.across = static_cast<uint32_t>(v[0]), t.acrossMin = static_cast<uint32_t>(v[1]);
                          t.acrossRate = static_cast<uint16_t>(v[2]), t.acrossIterations = static_cast<uint16_t>(v[3]);
                          // Parked here because one range, 0-65535, serves all five values; the
                          // limit of 100 is applied after the setter returns. "adapt-across 160 3
                          // 410 8 30" leaves 30 here.
                          silence = v[4];
                        },
                        nullptr}},
      {"adapt-entry-offset", {1, -32768, 32767,
                              [&training](const std::vector<int64_t>& v) {
                                training().entryOffset = static_cast<int16_t>(v[0]);
                              },
                              nullptr}},
      {"adapt-ignore", {-1, 0, 0, nullptr, &ignore}},
  };
  std::set<std::string> seen;
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    // The nullopt it returns becomes the function's result; the message is dropped when the caller
    // passes no error string.
    auto fail = [&](const std::string& why) {
      if (error != nullptr) *error = source + ":" + std::to_string(number) + ": " + why;
      return std::nullopt;
    };
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::vector<std::string> fields = words(line);
    // Blank and comment-only lines are skipped but still counted, so reported line numbers match
    // the file.
    if (fields.empty()) continue;
    const std::string name = fields[0];
    fields.erase(fields.begin());
    const auto key = keys.find(name);
    if (key == keys.end()) return fail("unknown key \"" + name + "\"");
    // Only "check" may repeat, as each of its lines adds one threshold.
    if (name != "check" && !seen.insert(name).second) return fail("\"" + name + "\" given twice");
    const Key& k = key->second;
    if (fields.empty()) return fail("\"" + name + "\" needs a value");
    if (k.count > 0 && static_cast<int>(fields.size()) != k.count)
      return fail("\"" + name + "\" takes " + std::to_string(k.count) + " value" + (k.count > 1 ? "s" : "") + ", not " +
                  std::to_string(fields.size()));
    if (k.text != nullptr) {
      // Joins the names with single spaces whatever the spacing in the file: "vowels a   e" stores
      // "a e".
      for (const std::string& f : fields) *k.text += (k.text->empty() ? "" : " ") + f;
      continue;
    }
    std::vector<int64_t> values;
    for (const std::string& f : fields) {
      int64_t v = 0;
      if (!parseInt(f, k.low, k.high, &v))
        return fail("\"" + f + "\" is not an integer from " + std::to_string(k.low) + " to " + std::to_string(k.high));
      values.push_back(v);
    }
    k.numbers(values);
    if (name == "adapt-across") {
      // Tested inside the loop so that the message carries the number of the offending line.
      if (silence > 100) return fail("the silence share of \"adapt-across\" is a percentage, not " + std::to_string(silence));
      training().silencePercent = static_cast<uint16_t>(silence);
    }
  }
  // Collected separately and assigned at the end so that the given phones replace the default
  // ".pau"; appending straight to the field would keep it in the list.
  if (!ignore.empty()) training().ignore = ignore;
  return params;
}

}  // namespace tools::adapt
