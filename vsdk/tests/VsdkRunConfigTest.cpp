// The voice thread's configuration dump and its choice of input stream.
#include <gtest/gtest.h>

#include <sstream>

#include "vsdk/VsdkRunConfig.h"

using namespace velmora::quillwren;
namespace vsdk = velmora::vsdk;

// Checks two functions that read a VsdkConfig: one prints it as text with one field per line, the
// other picks the input stream, its channel count and the channel used for speech recognition.
// Both are called directly on configurations built here, and no stream is opened. The dump is
// checked by line position, so adding or moving a field shifts the indexes below.
TEST(VsdkRunConfig, DumpHasTheHeaderAndTwentyThreeFieldsInOrder) {
  vsdk::VsdkConfig config;
  config.wakeword_config.main_wakeword = {"/m/hey.bin", 12};
  config.wakeword_config.local_commands = {"/m/cmd.bin", 3};
  config.audio_device = "hw:0";
  config.record_request_dir = "/data/req";
  config.dump_raw_mic_audio = true;
  // Set only so that the last check can prove that the dump leaves it out.
  config.layout_pass_phrase = "secret-phrase";
  const std::string text = formatVsdkConfig(config);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One header and 23 fields. getline yields no extra line for the final newline, which is why
  // that is checked separately.
  ASSERT_EQ(lines.size(), 24u) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(lines[0], "vSDK Config parameters:");
  EXPECT_EQ(lines[1], "    wakeword_config.main_wakeword.wakeword_file_path : /m/hey.bin");
  // An empty value keeps its line and the space after the colon.
  EXPECT_EQ(lines[3], "    wakeword_config.multimodel_wakeword.wakeword_file_path : ");
  EXPECT_EQ(lines[5], "    audio_device : hw:0");
  // Not set above, so this is the default, as are the 1700 and 28000 below.
  EXPECT_EQ(lines[10], "    asr_channel_index : -1");
  EXPECT_EQ(lines[12], "    wakeword_config.main_wakeword.wakeword_operating_point : 12");
  EXPECT_EQ(lines[15], "    local_command_timeout_milliseconds : 1700");
  EXPECT_EQ(lines[17], "    timeout_milliseconds : 28000");
  EXPECT_EQ(lines[20], "    record_request_dir : /data/req");
  EXPECT_EQ(lines[21], "    dump_raw_mic_audio : 1");
  EXPECT_EQ(lines[22], "    playback_raw_mic_audio : 0");
  EXPECT_EQ(lines[23], "    playback_raw_mic_audio_options : ");
  EXPECT_EQ(text.find("secret-phrase"), std::string::npos);
}

TEST(VsdkRunConfig, InputStreamByDeviceAndTypeWithTheAsrChannelInsideTheFrame) {
  // Here asr is the configured channel and channel the expected one. With three channels, -1 gives
  // 2, 1 is kept and 7, outside the frame, falls back to 0. A one-channel stream ends at 0
  // whatever was asked.
  const struct {
    const char* type;
    bool file;
    int recordChannels;
    int asr;
    InputSource source;
    int channels;
    int channel;
  } cases[] = {
      {"vod", true, 1, -1, InputSource::File, 1, 0},  // a file wins whatever the type
      {"dummy", true, 4, 3, InputSource::File, 4, 3},
      {"plain", true, 2, 5, InputSource::File, 2, 0},
      {"bolom", false, 1, -1, InputSource::Bolom, 3, 2},
      {"vod", false, 1, -1, InputSource::Vod, 3, 2},
      {"vod", false, 1, 1, InputSource::Vod, 3, 1},
      {"vod", false, 1, 7, InputSource::Vod, 3, 0},
      {"dummy", false, 1, -1, InputSource::Dummy, 1, 0},
      {"dummy", false, 1, 2, InputSource::Dummy, 1, 0},
      {"", false, 2, -1, InputSource::Plain, 1, 0},  // the plain stream is mono
      {"alsa", false, 2, 1, InputSource::Plain, 1, 0},
  };
  for (const auto& c : cases) {
    vsdk::VsdkConfig config;
    config.afe_type = c.type;
    // Only a file takes its channel count from here; the live rows expect 3 or 1 whatever this
    // says.
    config.audio_num_channels = c.recordChannels;
    config.asr_channel_index = c.asr;
    const InputChoice choice = chooseInputStream(config, c.file);
    EXPECT_EQ(choice.source, c.source) << c.type << " " << c.file;
    EXPECT_EQ(choice.channels, c.channels) << c.type << " " << c.file;
    EXPECT_EQ(choice.asrChannel, c.channel) << c.type << " " << c.file << " asr " << c.asr;
  }
  vsdk::VsdkConfig config;
  config.afe_type = "vod";
  // The same configuration is used for both calls, so only the file flag changes the text.
  EXPECT_STREQ(chooseInputStream(config, false).logText, "CreateInputStream: streamFromALSAWithVOD");
  EXPECT_STREQ(chooseInputStream(config, true).logText, "CreateInputStream: streamFromFileName");
}
