#pragma once
// The voice thread's audio sources: the three provider front ends (built once per context and
// kept in it), the plain 16 kHz capture stream and the multi-channel splitter that feeds the
// wake-word sessions and the voice audio ring.

#include <cstdint>
#include <string>

#include "vsdk/LockFreeCircularAudioBuffer.h"
#include "vsdk/VsdkLite.h"
#include "wakeword/core/wwe.h"

namespace velmora::vsdk::afe {

// Each builds its provider, starts its threads and makes it the context's provider (the previous
// one is destroyed after the new one is stored). False, with the reason logged and the context's
// provider unchanged, when it cannot be built.
bool setupDummyAfe(VsdkLite* context);
bool setupVodAfe(VsdkLite* context);
bool setupBolomAfe(VsdkLite* context);

// The DSP front end's diagnostics directory (VsdkConfig::dsp_diagnostics_dir), created with mode
// 0700 when it is missing. Empty when it may be used: a directory, not a link, of this process's
// user that no other user may enter; otherwise why it may not.
std::string prepareDiagnosticsDirectory(const std::string& path);

// The engine stream of type "ALSA" over the context's current provider (null without one). The
// provider must outlive the stream.
ByteStream* streamFromProvider(VsdkLite* context);

// Plain capture: audio_device ("default" when empty) at exactly 16 kHz, audio_num_channels
// channels of audio_sample_size bytes; reads give channel 0 as 16-bit samples. A device that
// cannot be set up still gives a stream, whose open fails with 4 and the ALSA text.
ByteStream* streamFromALSA(VsdkLite* context);

// Splits interleaved 16-bit frames of `channels` channels: channel 0 to the reader (the master
// session), channel i pushed into session i (i = 1 .. sessionCount - 1) and the ASR channel into
// the voice audio ring (oldest samples dropped when it is full). A channel index outside the
// frame (the ASR channel, or a session numbered at or beyond channels) reads channel 0. Holds a
// reference to the source; the sessions and the ring must outlive the stream.
ByteStream* streamFromMultiChannel(ByteStream* source, WweSession* sessions, int channels, int sessionCount,
                                   int asrChannel, LockFreeCircularAudioBuffer<int16_t>* voiceAudio);

}  // namespace velmora::vsdk::afe
