// Synthetic speech repeats: the same text in the same voice and style gives the same samples and
// phoneme times whatever was spoken before it in the process.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tools/EspeakSpeech.h"

namespace {

using tools::speech::Speech;
using tools::speech::Voice;

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. After a
// failure the speech comes back as speak left it, so callers that index into the result check its
// size first.
Speech said(const std::string& text, const std::string& voice, int rate, int pitch) {
  Speech speech;
  std::string error;
  Voice v;
  v.name = voice, v.rate = rate, v.pitch = pitch;
  EXPECT_TRUE(tools::speech::speak(text, v, &speech, &error)) << error;
  return speech;
}

// Keeps the first result as the reference and compares every later repeat with it, not with the
// repeat before, so a slow drift would show as well.
TEST(EspeakSpeech, AnUtteranceDoesNotDependOnWhatWasSpokenBefore) {
  const Speech first = said("hey there", "en-us+m2", 150, 50);
  ASSERT_FALSE(first.samples.empty());
  ASSERT_FALSE(first.phonemes.empty());
  // Other voices, rates, pitches and texts in between, then the first again.
  const struct {
    const char* text;
    const char* voice;
    int rate, pitch;
  } between[] = {{"hey there", "en-us+m2", 150, 50},
                 {"a longer sentence to move the voice along", "en-us+f3", 190, 70},
                 {"hey", "en-us+klatt", 140, 30},
                 {"hey there", "en-029+m2", 175, 50}};
  // The first entry is the reference utterance itself, which covers a plain repeat; the others
  // change the voice and rate, and some the text or pitch too.
  for (const auto& other : between) {
    said(other.text, other.voice, other.rate, other.pitch);
    const Speech again = said("hey there", "en-us+m2", 150, 50);
    EXPECT_EQ(again.rate, first.rate) << other.voice;
    EXPECT_EQ(again.samples, first.samples) << "after " << other.voice << " saying " << other.text;
    // Has to be an assert: the loop below indexes both lists by the size of the first.
    ASSERT_EQ(again.phonemes.size(), first.phonemes.size()) << other.voice;
    for (size_t k = 0; k < first.phonemes.size(); ++k) {
      EXPECT_EQ(again.phonemes[k].name, first.phonemes[k].name);
      EXPECT_EQ(again.phonemes[k].startMs, first.phonemes[k].startMs);
      EXPECT_EQ(again.phonemes[k].endMs, first.phonemes[k].endMs);
    }
    EXPECT_EQ(again.wordStartsMs, first.wordStartsMs);
  }
}

TEST(EspeakSpeech, AnUnknownVoiceIsAnErrorAndLaterSpeechStillWorks) {
  Speech speech;
  std::string error;
  Voice v;
  v.name = "no-such-voice";
  EXPECT_FALSE(tools::speech::speak("hey", v, &speech, &error));
  // The message must contain the voice asked for, so that a user can see which name was wrong.
  EXPECT_NE(error.find("no-such-voice"), std::string::npos) << error;
  EXPECT_FALSE(said("hey", "en-us", 175, 50).samples.empty());
}

// A phoneme whose start equals its end takes 40% of a neighbour's span. In the first case E lasts
// 100 ms from 300, keeps 60 and ends at 360, and l gets 360-400. With two in a row the split
// repeats on what the first one gained: l gets 60-100, then gives 40% of those 40 ms to r, leaving
// 60-84 and 84-100. A first phoneme takes its share from the one after it: h gets 10-50 of 10-110.
TEST(EspeakSpeech, APhonemeSoundedInsideItsNeighbourGetsATimeOfItsOwn) {
  using tools::speech::Phoneme;
  using Spans = std::vector<std::pair<std::string, std::pair<int, int>>>;
  const struct {
    const char* what;
    Spans in, out;
  } cases[] = {
      {"an l inside the vowel before it", {{"E", {300, 400}}, {"l", {400, 400}}, {"m", {400, 460}}},
       {{"E", {300, 360}}, {"l", {360, 400}}, {"m", {400, 460}}}},
      {"the first phoneme, inside the one after it", {{"h", {10, 10}}, {"eI", {10, 110}}},
       {{"h", {10, 50}}, {"eI", {50, 110}}}},
      {"timed phonemes stay as they are", {{"a", {0, 10}}, {"b", {10, 30}}}, {{"a", {0, 10}}, {"b", {10, 30}}}},
      {"two without time: each takes its share of the one before it",
       {{"E", {0, 100}}, {"l", {100, 100}}, {"r", {100, 100}}},
       {{"E", {0, 60}}, {"l", {60, 84}}, {"r", {84, 100}}}},
      {"one with no neighbour to share is dropped", {{"l", {5, 5}}}, {}},
  };
  for (const auto& c : cases) {
    std::vector<Phoneme> phonemes;
    for (const auto& [name, span] : c.in) phonemes.push_back({name, span.first, span.second});
    // Works in place and may shorten the list, as the case without a neighbour shows, so indexes
    // taken before the call need not hold afterwards.
    tools::speech::timeUnsoundedPhonemes(&phonemes);
    Spans got;
    for (const Phoneme& p : phonemes) got.push_back({p.name, {p.startMs, p.endMs}});
    EXPECT_EQ(got, c.out) << c.what;
  }
}

TEST(EspeakSpeech, EveryPhonemeOfTheWakePhrasesIsTimed) {
  // libespeak-ng sounds the l of "velmora" and "quillwren" inside the vowel before it.
  const struct {
    const char* text;
    const char* phonemes;
  } phrases[] = {{"hey velmora", "h eI v E l m o@ r @"}, {"hey quillwren", "h eI k w I l r @ n"}};
  for (const auto& phrase : phrases) {
    const Speech speech = said(phrase.text, "en-us", 175, 50);
    std::string names;
    for (const auto& p : speech.phonemes) {
      names += (names.empty() ? "" : " ") + p.name;
      // Strictly greater: a phoneme left with equal start and end fails here, which is the state
      // the l would be in without the time sharing tested above.
      EXPECT_GT(p.endMs, p.startMs) << phrase.text << ": " << p.name;
    }
    // The names are joined with single spaces, so this one comparison covers the order and the
    // number of phonemes as well as their names.
    EXPECT_EQ(names, phrase.phonemes);
  }
}

}  // namespace
