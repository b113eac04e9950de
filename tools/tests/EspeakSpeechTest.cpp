// Synthetic speech repeats: the same text in the same voice and style gives the same samples and
// phoneme times whatever was spoken before it in the process.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/EspeakSpeech.h"

namespace {

using tools::speech::Speech;
using tools::speech::Voice;

Speech said(const std::string& text, const std::string& voice, int rate, int pitch) {
  Speech speech;
  std::string error;
  Voice v;
  v.name = voice, v.rate = rate, v.pitch = pitch;
  EXPECT_TRUE(tools::speech::speak(text, v, &speech, &error)) << error;
  return speech;
}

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
  for (const auto& other : between) {
    said(other.text, other.voice, other.rate, other.pitch);
    const Speech again = said("hey there", "en-us+m2", 150, 50);
    EXPECT_EQ(again.rate, first.rate) << other.voice;
    EXPECT_EQ(again.samples, first.samples) << "after " << other.voice << " saying " << other.text;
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
  EXPECT_NE(error.find("no-such-voice"), std::string::npos) << error;
  EXPECT_FALSE(said("hey", "en-us", 175, 50).samples.empty());
}

}  // namespace
