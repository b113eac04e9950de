/*
 * Turns a voice configuration into text and into a choice of input stream. The two functions read
 * only their arguments and keep no state, so neither depends on the other having run. The choice
 * takes two steps: a branch fills in source, log text and channels, then a final check brings the
 * channel numbers into range.
 */
#include "vsdk/VsdkRunConfig.h"

#include <fmt/format.h>

namespace velmora::quillwren {

std::string formatVsdkConfig(const vsdk::VsdkConfig& c) {
  const auto& ww = c.wakeword_config;
  std::string text = "vSDK Config parameters:\n";
  // Generic, so that string and number fields go through the same format; the order of the calls
  // is the order of the lines.
  auto line = [&text](const char* label, const auto& value) { text += fmt::format("    {} : {}\n", label, value); };
  line("wakeword_config.main_wakeword.wakeword_file_path", ww.main_wakeword.wakeword_file_path);
  line("wakeword_config.local_commands.wakeword_file_path", ww.local_commands.wakeword_file_path);
  line("wakeword_config.multimodel_wakeword.wakeword_file_path", ww.multimodel_wakeword.wakeword_file_path);
  line("afe_model_file_path", c.afe_model_file_path);
  line("audio_device", c.audio_device);
  line("num_wakeword_engines", c.num_wakeword_engines);
  line("audio_sample_size", c.audio_sample_size);
  line("audio_num_channels", c.audio_num_channels);
  line("audio_num_inputs", c.audio_num_inputs);
  line("asr_channel_index", c.asr_channel_index);
  line("root_certificates_filename", c.root_certificates_filename);
  line("wakeword_config.main_wakeword.wakeword_operating_point", ww.main_wakeword.wakeword_operating_point);
  line("wakeword_config.local_commands.wakeword_operating_point", ww.local_commands.wakeword_operating_point);
  line("wakeword_config.multimodel_wakeword.wakeword_operating_point", ww.multimodel_wakeword.wakeword_operating_point);
  line("local_command_timeout_milliseconds", c.local_command_timeout_milliseconds);
  line("connect_device_id", c.connect_device_id);
  line("timeout_milliseconds", c.timeout_milliseconds);
  line("first_response_timeout_milliseconds", c.first_response_timeout_milliseconds);
  line("ignore_audio_after_wakeword_end_milliseconds", c.ignore_audio_after_wakeword_end_milliseconds);
  line("record_request_dir", c.record_request_dir);
  // fmt writes a bool as "true" or "false", so the conditional makes it an int first.
  line("dump_raw_mic_audio", c.dump_raw_mic_audio ? 1 : 0);
  line("playback_raw_mic_audio", c.playback_raw_mic_audio ? 1 : 0);
  line("playback_raw_mic_audio_options", c.playback_raw_mic_audio_options);
  return text;
}

// A negative ASR index asks for the front end's default: 2 in the three-channel streams, 0 in the
// mono ones. "vod" with -1 reads channel 2, but "vod" with 5 ends at 0, because the range check
// does not go back to that default.
InputChoice chooseInputStream(const vsdk::VsdkConfig& config, bool audioDeviceIsFile) {
  const int asr = config.asr_channel_index;
  InputChoice choice{};
  if (audioDeviceIsFile)
    choice = {InputSource::File, "CreateInputStream: streamFromFileName", config.audio_num_channels, asr};
  else if (config.afe_type == "bolom")
    choice = {InputSource::Bolom, "CreateInputStream: streamFromALSAWithBolom", 3, asr < 0 ? 2 : asr};
  else if (config.afe_type == "vod")
    choice = {InputSource::Vod, "CreateInputStream: streamFromALSAWithVOD", 3, asr < 0 ? 2 : asr};
  else if (config.afe_type == "dummy")
    choice = {InputSource::Dummy, "CreateInputStream: streamFromALSAWithDummyAFE", 1, asr < 0 ? 0 : asr};
  else
    choice = {InputSource::Plain, "CreateInputStream: streamFromALSA", 1, asr < 0 ? 0 : asr};
  // Only a file's configured count can be below 1 here; the other branches set 3 or 1.
  if (choice.channels < 1) choice.channels = 1;
  if (choice.asrChannel < 0 || choice.asrChannel >= choice.channels) choice.asrChannel = 0;
  return choice;
}

}  // namespace velmora::quillwren
