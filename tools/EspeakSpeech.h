// Synthetic speech with libespeak-ng's phoneme times: the labels of the keyword corpus and of
// the spotting oracle. One synthesis at a time: libespeak-ng keeps global state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tools::speech {

struct Phoneme {
  std::string name;  // libespeak-ng's mnemonic
  int startMs = 0;
  int endMs = 0;     // the next phoneme's start, or the end of the audio
};

struct Speech {
  int rate = 0;                    // samples per second
  std::vector<int16_t> samples;    // mono
  std::vector<Phoneme> phonemes;   // pauses left out
  std::vector<int> wordStartsMs;   // libespeak-ng's word events
};

struct Voice {
  std::string name = "en-us";
  int rate = 175;   // words per minute
  int pitch = 50;   // 0-99
};

// Speaks `text` at libespeak-ng's own sample rate; false with a reason in `error`.
bool speak(const std::string& text, const Voice& voice, Speech* out, std::string* error);

// Gives each phoneme that libespeak-ng reported without a time of its own a share of the
// neighbour it was sounded in, and drops one that has no timed neighbour.
void timeUnsoundedPhonemes(std::vector<Phoneme>* phonemes);

// The speech at `rate` (speexdsp's resampler, its delay taken out), phoneme times unchanged.
bool resample(const Speech& in, int rate, Speech* out, std::string* error);

// `ms` of silence before and after; the phoneme times move with the audio.
void pad(Speech* speech, int ms);

// A 16-bit mono WAV file.
bool writeWav(const std::string& path, const Speech& speech, std::string* error);

// Duration of the audio in milliseconds.
int durationMs(const Speech& speech);

}  // namespace tools::speech
