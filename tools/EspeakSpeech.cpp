#include "tools/EspeakSpeech.h"

#include <espeak-ng/speak_lib.h>
#include <sndfile.h>
#include <speex/speex_resampler.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tools::speech {
namespace {

struct Event {
  std::string name;
  int startMs;
};

struct Collected {
  std::vector<Event> events;  // pauses included
  std::vector<int> wordStarts;
  std::vector<int16_t> samples;
};

int collect(short* wav, int count, espeak_EVENT* events) {
  auto* c = static_cast<Collected*>(events->user_data);
  if (c == nullptr) return 0;
  if (wav != nullptr && count > 0) c->samples.insert(c->samples.end(), wav, wav + count);
  for (espeak_EVENT* e = events; e->type != espeakEVENT_LIST_TERMINATED; ++e) {
    if (e->type == espeakEVENT_PHONEME)
      c->events.push_back({std::string(e->id.string, strnlen(e->id.string, sizeof e->id.string)), e->audio_position});
    else if (e->type == espeakEVENT_WORD)
      c->wordStarts.push_back(e->audio_position);
  }
  return 0;
}

}  // namespace

int durationMs(const Speech& speech) {
  return speech.rate > 0 ? static_cast<int>(int64_t{1000} * static_cast<int64_t>(speech.samples.size()) / speech.rate) : 0;
}

namespace {

// The child's report on the pipe: a status byte (0 = spoken, else an error text follows), then
// the samples, the word starts and the phoneme events, each a count and its items.
bool writeAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n, size -= static_cast<size_t>(n);
  }
  return true;
}

template <typename T>
void put(std::string* out, const T& value) {
  out->append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
bool take(const std::string& in, size_t* at, T* value) {
  if (in.size() - *at < sizeof *value) return false;
  std::memcpy(value, in.data() + *at, sizeof *value);
  *at += sizeof *value;
  return true;
}

// In the child: voice, parameters and synthesis; the report goes to `fd`.
[[noreturn]] void speakInChild(const std::string& text, const Voice& voice, int fd) {
  std::string report;
  Collected c;
  std::string failure;
  if (espeak_SetVoiceByName(voice.name.c_str()) != EE_OK) {
    failure = "no voice " + voice.name;
  } else {
    espeak_SetParameter(espeakRATE, voice.rate, 0);
    espeak_SetParameter(espeakPITCH, voice.pitch, 0);
    espeak_SetSynthCallback(collect);
    // Synchronous output: the synthesis is complete when espeak_Synth returns.
    if (espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &c) != EE_OK)
      failure = "synthesis failed";
  }
  if (!failure.empty()) {
    report.push_back(1);
    report += failure;
  } else {
    report.push_back(0);
    put(&report, static_cast<uint64_t>(c.samples.size()));
    report.append(reinterpret_cast<const char*>(c.samples.data()), c.samples.size() * sizeof(int16_t));
    put(&report, static_cast<uint64_t>(c.wordStarts.size()));
    for (int start : c.wordStarts) put(&report, static_cast<int32_t>(start));
    put(&report, static_cast<uint64_t>(c.events.size()));
    for (const Event& e : c.events) {
      put(&report, static_cast<uint8_t>(std::min<size_t>(e.name.size(), 255)));
      report.append(e.name, 0, std::min<size_t>(e.name.size(), 255));
      put(&report, static_cast<int32_t>(e.startMs));
    }
  }
  _exit(writeAll(fd, report.data(), report.size()) ? 0 : 1);
}

bool parseReport(const std::string& report, Collected* c, std::string* error) {
  if (report.empty()) {
    *error = "libespeak-ng's synthesis ended without a result";
    return false;
  }
  if (report[0] != 0) {
    *error = report.substr(1);
    return false;
  }
  size_t at = 1;
  uint64_t count = 0;
  if (!take(report, &at, &count) || (report.size() - at) / sizeof(int16_t) < count) return false;
  c->samples.resize(count);
  std::memcpy(c->samples.data(), report.data() + at, count * sizeof(int16_t));
  at += count * sizeof(int16_t);
  if (!take(report, &at, &count)) return false;
  for (uint64_t k = 0; k < count; ++k) {
    int32_t start = 0;
    if (!take(report, &at, &start)) return false;
    c->wordStarts.push_back(start);
  }
  if (!take(report, &at, &count)) return false;
  for (uint64_t k = 0; k < count; ++k) {
    uint8_t length = 0;
    int32_t start = 0;
    if (!take(report, &at, &length) || report.size() - at < length) return false;
    std::string name = report.substr(at, length);
    at += length;
    if (!take(report, &at, &start)) return false;
    c->events.push_back({std::move(name), start});
  }
  return at == report.size();
}

}  // namespace

bool speak(const std::string& text, const Voice& voice, Speech* out, std::string* error) {
  // Started once per process and never stopped: libespeak-ng does not come back cleanly from
  // espeak_Terminate (a second synthesis then waits for ever).
  static const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 200, nullptr, espeakINITIALIZE_PHONEME_EVENTS);
  if (rate <= 0) {
    *error = "libespeak-ng cannot start";
    return false;
  }
  // Each synthesis runs in a child process of its own: the synthesiser carries its glottal phase
  // and pitch flutter from one utterance into the next, so the same text in the same voice came
  // out otherwise after other speech. Forked from the state the start left, every utterance is
  // what it would be alone.
  int fds[2];
  if (::pipe(fds) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]), ::close(fds[1]);
    return false;
  }
  if (child == 0) {
    ::close(fds[0]);
    speakInChild(text, voice, fds[1]);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  Collected c;
  if (!parseReport(report, &c, error)) {
    if (error->empty()) *error = "libespeak-ng's synthesis returned a malformed result";
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "libespeak-ng's synthesis did not end cleanly";
    return false;
  }
  *out = Speech{};
  out->rate = rate;
  out->samples = std::move(c.samples);
  out->wordStartsMs = std::move(c.wordStarts);
  const int endMs = durationMs(*out);
  for (size_t k = 0; k < c.events.size(); ++k) {
    const Event& e = c.events[k];
    const int end = k + 1 < c.events.size() ? c.events[k + 1].startMs : endMs;
    if (e.name.empty() || e.name[0] == '_') continue;  // pauses
    out->phonemes.push_back({e.name, e.startMs, std::max(end, e.startMs)});
  }
  timeUnsoundedPhonemes(&out->phonemes);
  return true;
}

void timeUnsoundedPhonemes(std::vector<Phoneme>* phonemes) {
  // libespeak-ng reports some phonemes with no time of their own: a liquid after a vowel ("l"
  // in "velmora" and "quill") is synthesised inside the vowel's frames, and its event comes at
  // the next phoneme's start. Such a phoneme is spoken all the same, so it takes the later
  // share of the phoneme it was sounded in (the next one's earlier share when it comes first).
  constexpr int kSharePercent = 40;
  std::vector<Phoneme>& p = *phonemes;
  for (size_t k = 0; k < p.size(); ++k) {
    if (p[k].endMs > p[k].startMs) continue;
    if (k > 0 && p[k - 1].endMs - p[k - 1].startMs >= 2 && p[k - 1].endMs == p[k].startMs) {
      Phoneme& host = p[k - 1];
      p[k].startMs = host.endMs - std::max(1, (host.endMs - host.startMs) * kSharePercent / 100);
      host.endMs = p[k].startMs;
    } else if (k + 1 < p.size() && p[k + 1].endMs - p[k + 1].startMs >= 2 && p[k + 1].startMs == p[k].endMs) {
      Phoneme& host = p[k + 1];
      p[k].endMs = host.startMs + std::max(1, (host.endMs - host.startMs) * kSharePercent / 100);
      host.startMs = p[k].endMs;
    }
  }
  // One with no timed neighbour (alone in its utterance) has no place to be heard.
  std::erase_if(p, [](const Phoneme& q) { return q.endMs <= q.startMs; });
}

bool resample(const Speech& in, int rate, Speech* out, std::string* error) {
  *out = in;
  if (in.rate == rate) return true;
  int err = 0;
  SpeexResamplerState* r = speex_resampler_init(1, static_cast<spx_uint32_t>(in.rate), static_cast<spx_uint32_t>(rate),
                                                SPEEX_RESAMPLER_QUALITY_DESKTOP, &err);
  if (r == nullptr) {
    *error = std::string("resampler: ") + speex_resampler_strerror(err);
    return false;
  }
  // The filter's delay is dropped from the front and flushed out with zeros at the back, so
  // that sample n of the output sits where the phoneme times say.
  const int latency = speex_resampler_get_output_latency(r);
  std::vector<int16_t> input = in.samples;
  input.resize(input.size() + static_cast<size_t>(speex_resampler_get_input_latency(r)) * 2, 0);
  std::vector<int16_t> output(input.size() * static_cast<size_t>(rate) / static_cast<size_t>(in.rate) + 64);
  auto inLength = static_cast<spx_uint32_t>(input.size());
  auto outLength = static_cast<spx_uint32_t>(output.size());
  speex_resampler_process_int(r, 0, input.data(), &inLength, output.data(), &outLength);
  speex_resampler_destroy(r);
  const size_t wanted = in.samples.size() * static_cast<size_t>(rate) / static_cast<size_t>(in.rate);
  const size_t first = static_cast<size_t>(latency);
  if (outLength < first + wanted) {
    *error = "resampler returned too few samples";
    return false;
  }
  out->samples.assign(output.begin() + static_cast<std::ptrdiff_t>(first),
                      output.begin() + static_cast<std::ptrdiff_t>(first + wanted));
  out->rate = rate;
  return true;
}

void pad(Speech* speech, int ms) {
  const auto n = static_cast<size_t>(int64_t{speech->rate} * ms / 1000);
  speech->samples.insert(speech->samples.begin(), n, 0);
  speech->samples.insert(speech->samples.end(), n, 0);
  for (Phoneme& p : speech->phonemes) {
    p.startMs += ms;
    p.endMs += ms;
  }
  for (int& start : speech->wordStartsMs) start += ms;
}

bool writeWav(const std::string& path, const Speech& speech, std::string* error) {
  SF_INFO info{};
  info.samplerate = speech.rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    *error = "cannot write " + path;
    return false;
  }
  const auto count = static_cast<sf_count_t>(speech.samples.size());
  const bool ok = sf_write_short(file, speech.samples.data(), count) == count;
  sf_close(file);
  if (!ok) *error = "short write to " + path;
  return ok;
}

}  // namespace tools::speech
