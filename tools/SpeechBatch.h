#pragma once
// The batch lists of the speech tools (wwe-speak --batch): one take a line,
// "<voice>\t<rate>\t<pitch>\t<text>\t<output>", so that a corpus pays for one process start.

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/EspeakSpeech.h"

namespace tools::speech {

struct BatchTake {
  Voice voice;
  std::string text;
  std::string output;
};

// Calls `take` for each non-empty line of `text` (the contents of the list `listName`) in order;
// a malformed line throws std::runtime_error naming the list and the line.
inline void forEachBatchTake(const std::string& text, const std::string& listName,
                             const std::function<void(const BatchTake&)>& take) {
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string f; std::getline(split, f, '\t');) fields.push_back(f);
    BatchTake t;
    bool ok = fields.size() == 5 && !fields[3].empty() && !fields[4].empty();
    try {
      if (ok) t.voice.rate = std::stoi(fields[1]), t.voice.pitch = std::stoi(fields[2]);
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok || t.voice.rate < 80 || t.voice.rate > 450 || t.voice.pitch < 0 || t.voice.pitch > 99) {
      throw std::runtime_error(listName + ":" + std::to_string(number) +
                               ": not \"voice<TAB>rate 80-450<TAB>pitch 0-99<TAB>text<TAB>output\"");
    }
    t.voice.name = fields[0];
    t.text = fields[3];
    t.output = fields[4];
    take(t);
  }
}

}  // namespace tools::speech
