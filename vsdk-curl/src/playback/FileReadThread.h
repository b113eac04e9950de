#pragma once
// The test-audio playback thread: in place of the microphones it plays every speech recording
// of the test directory over every noise recording into a capture front end's input ring, and
// reports each pair's name through OnFilename (an empty name after the last one).

#include "vsdk-curl/src/audio/AlsaProvider.h"

namespace velmora::playback {

// The thread body (rate of play, channels of the files and the mixer, samples per frame of the
// input ring). Returns after the last pair, or soon after the provider's running is cleared.
void do_file_read(vsdk::afe::ALSAProviderData* provider, unsigned rate, unsigned ch, unsigned c);

}  // namespace velmora::playback
