#pragma once
// The daemon's start-up configuration: built-in defaults, then the ini file, then the
// command line. Built once by main and read-only afterwards.

#include <cstdint>
#include <string>
#include <vector>

#include "interapp/WampAuthKey.h"

namespace velmora::quillwren {

struct WakewordConfig {
  std::string file;
  int sensitivity = 4;  // operating point
  int hpfFrequency = 0;
  int windLevel = 0;
};

struct QuillwrenConfig {
  bool exit = false;  // set when the help text was printed
  std::string dataPath = "/var/lib/qt-quillwren-app";
  std::string browserCmd;
  std::string phoneHost;
  std::string btHost;
  uint16_t phonePort = 9095;
  std::string serialNumberFile;
  std::vector<WakewordConfig> wakewords = std::vector<WakewordConfig>(3);
  int localCommandSensitivity = 18;
  std::string localCommandFile;
  std::string afeType = "vod";
  std::string afeFile;
  std::string afeFileVod;
  std::string afeFileBolom;
  std::string rootCertFile;
  std::string playbackDevice = "default";
  std::string recordDevice = "default";
  int recordChannels = 1;
  int recordBits = 16;
  int inputChannels = 2;
  int opusBitrate = 64000;
  std::string logFile;
  int logLevel = 5;
  bool hideCursor = false;
  bool sendWakeword = false;
  std::string recordRequestsDir;
  bool dumpRawMicAudio = false;
  bool playbackRawMicAudio = false;
  std::string playbackRawMicAudioOptions;
  bool exitAfterPlayback = false;
  std::string abMetadataPath = "/dev/misc";
  std::string otaPath = "/var/cache/ota/";
  std::string cachePath = "/var/cache/";
  int imageCacheSize = 0;
  bool headlessMode = false;
  int16_t oomScoreAdjust = 0;
  // The provisioned wampcra key (32 bytes, root-owned, mode 0600); read only while signing.
  std::string wampKeyFile = wamp::kDefaultWampKeyFile;

  // Never throws: parse errors go to standard error and the record keeps what was set.
  static QuillwrenConfig fromArgList(int argc, const char* const* argv);
};

}  // namespace velmora::quillwren
