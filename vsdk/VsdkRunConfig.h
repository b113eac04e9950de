#pragma once
// The voice thread's view of its configuration: the text dump logged at start-up and the choice
// of input stream for each run of the engine.

#include <string>

#include "vsdk/VsdkLite.h"

namespace velmora::quillwren {

// "vSDK Config parameters:" and one line per field, in a fixed order, each ending in a newline;
// booleans as 0 or 1. The layout pass phrase is never part of it.
std::string formatVsdkConfig(const vsdk::VsdkConfig& config);

enum class InputSource { File, Bolom, Vod, Dummy, Plain };

struct InputChoice {
  InputSource source;
  const char* logText;  // "CreateInputStream: ..."
  int channels;         // of the frames the splitter reads
  int asrChannel;       // always inside the frame
};

// A file at the audio device wins; then the front-end type. The plain stream delivers mono,
// so it is read as 1 channel. An ASR channel outside the frame reads channel 0.
InputChoice chooseInputStream(const vsdk::VsdkConfig& config, bool audioDeviceIsFile);

}  // namespace velmora::quillwren
