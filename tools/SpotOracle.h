// The spotting oracle: what a perfect acoustic model would say about synthetic speech. Given a
// names object and libespeak-ng's phoneme times, it writes a Q10 score stream in which the
// states of the phone spoken at each frame score high and every other output low, with noise,
// and a continuous chain search of a phrase over the same names object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/EspeakSpeech.h"
#include "wakeword/search/testing/search_testing.h"

namespace tools::oracle {

// A phone of an utterance and the states its unit has between its neighbours.
struct PhoneStates {
  std::string phone;
  uint16_t unit = 0;
  std::vector<uint16_t> states;  // in spoken order
};

// The unit of libespeak-ng's phoneme `name` in `names`: the name as it is, else as the
// phone-set descriptions spell it (stress marks dropped, '-' as '~', characters the grammar
// language gives a meaning as '^'), else without a variant number at its end. NAMES_NONE when
// none is there.
uint16_t unitOfPhoneme(const Names* names, const std::string& name);

// The states of each phone between its neighbours (the grammar's edge before the first and
// after the last); false with a reason when a phone has no unit or no state in its context.
bool phoneStates(const Names* names, const std::vector<std::string>& phones, std::vector<PhoneStates>* out,
                 std::string* error);

// Score vector width over `names`: its real states, then the three specials (".garbage" first).
uint16_t outputWidth(const Names* names);

struct StreamShape {
  int16_t high = 0;        // the spoken phone's states (Q10 log)
  int16_t low = -4096;     // everything else
  int16_t noise = 256;     // uniform in [-noise, noise] on every output
  int16_t garbage = -1024; // the garbage reference output
  uint32_t seed = 1;
  int frameMs = 10;
};

// Frames x outputWidth(names) Q10 scores over `durationMs` of audio; frame t is labelled by the
// phone spoken at its middle ((t + 0.5) x frameMs), its span split evenly among the phone's
// states; frames outside every phone belong to the pause unit's centre state.
std::vector<int16_t> scoreStream(const Names* names, const std::vector<PhoneStates>& phones,
                                 const std::vector<speech::Phoneme>& times, int durationMs, const StreamShape& shape);

// A continuous chain search of one word (the phrase): one search state per phone state, the
// first spoken entered first, each phone's label on its last state and the word on the final.
wwsearch::testing::SearchSpec phraseChain(const Names* names, const std::vector<PhoneStates>& phones,
                                          const std::string& word);

// Where `phrase`'s phonemes stand as one run inside `sentence` (index of the first), or -1.
int findPhrase(const std::vector<speech::Phoneme>& sentence, const std::vector<speech::Phoneme>& phrase);

std::vector<std::string> phonemeNames(const std::vector<speech::Phoneme>& phonemes);

}  // namespace tools::oracle
