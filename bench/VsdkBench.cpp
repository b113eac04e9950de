// Voice SDK audio path: the SPSC sample ring between two threads (768-frame x 4-channel 32-bit
// blocks) against boost's lock-free spsc_queue and a plain memcpy of the same blocks, with the
// p99 latency from a block's write to its complete read; and the voice encoder (Ogg/Opus,
// 64000 bit/s, 100 ms flushes) against a bare opus_encode loop over the same audio.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/lockfree/spsc_queue.hpp>
#include <opus.h>

#include "vsdk/LockFreeCircularAudioBuffer.h"
#include "vsdk/VoiceEncoder.h"
#include "vsdk/VsdkLite.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 768 * 4;
constexpr size_t kRingSamples = kBlock * 8;

double p99(std::vector<double>& v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// Moves `blocks` blocks from a producer thread to this thread through push/pop. Streaming keeps
// the ring as full as it gets (throughput); paced writes a block only once the previous one was
// read, so the p99 microseconds from the start of a write to the end of its read is the wake
// latency of an idle consumer rather than the backlog.
template <typename Push, typename Pop>
double transfer(size_t blocks, Push push, Pop pop, bool paced = false) {
  std::vector<Clock::time_point> written(blocks);
  std::atomic<size_t> published{0};
  std::atomic<size_t> consumed{0};
  std::thread producer([&] {
    std::vector<int32_t> block(kBlock, 7);
    for (size_t b = 0; b < blocks; ++b) {
      while (paced && consumed.load(std::memory_order_acquire) < b) {
      }
      written[b] = Clock::now();
      published.store(b + 1, std::memory_order_release);
      size_t done = 0;
      while (done < kBlock) done += push(block.data() + done, kBlock - done);
    }
  });
  std::vector<int32_t> out(kBlock);
  std::vector<double> latency;
  latency.reserve(blocks);
  for (size_t b = 0; b < blocks; ++b) {
    size_t done = 0;
    while (done < kBlock) done += pop(out.data() + done, kBlock - done);
    const auto now = Clock::now();
    while (published.load(std::memory_order_acquire) <= b) {
    }
    latency.push_back(std::chrono::duration<double, std::micro>(now - written[b]).count());
    consumed.store(b + 1, std::memory_order_release);
    benchmark::DoNotOptimize(out.data());
  }
  producer.join();
  return p99(latency);
}

void BM_RingTwoThreads(benchmark::State& state) {
  velmora::vsdk::LockFreeCircularAudioBuffer<int32_t> ring(kRingSamples);
  std::vector<double> p99s;  // per pass; the median is reported, so one preempted pass does not rule
  const bool paced = state.range(0) != 0;
  for (auto _ : state) {
    p99s.push_back(transfer(
                                256, [&](const int32_t* s, size_t n) { return ring.write(s, static_cast<uint32_t>(n)); },
                                [&](int32_t* d, size_t n) { return ring.read(d, static_cast<uint32_t>(n)); }, paced));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 256 * kBlock));
  std::sort(p99s.begin(), p99s.end());
  state.counters["p99_us"] = p99s.empty() ? 0 : p99s[p99s.size() / 2];
}
BENCHMARK(BM_RingTwoThreads)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BoostSpscTwoThreads(benchmark::State& state) {
  boost::lockfree::spsc_queue<int32_t> queue(kRingSamples);
  std::vector<double> p99s;  // per pass; the median is reported, so one preempted pass does not rule
  const bool paced = state.range(0) != 0;
  for (auto _ : state) {
    p99s.push_back(transfer(
                                256, [&](const int32_t* s, size_t n) { return queue.push(s, n); },
                                [&](int32_t* d, size_t n) { return queue.pop(d, n); }, paced));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 256 * kBlock));
  std::sort(p99s.begin(), p99s.end());
  state.counters["p99_us"] = p99s.empty() ? 0 : p99s[p99s.size() / 2];
}
BENCHMARK(BM_BoostSpscTwoThreads)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MemcpyBlocks(benchmark::State& state) {
  std::vector<int32_t> in(kBlock, 7), middle(kRingSamples), out(kBlock);
  for (auto _ : state) {
    for (size_t b = 0; b < 256; ++b) {
      int32_t* slot = middle.data() + (b % 8) * kBlock;
      std::memcpy(slot, in.data(), kBlock * 4);
      std::memcpy(out.data(), slot, kBlock * 4);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 256 * kBlock));
}
BENCHMARK(BM_MemcpyBlocks)->Unit(benchmark::kMillisecond);

std::vector<int16_t> speechLike(size_t n) {
  std::vector<int16_t> s(n);
  uint32_t x = 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 16000;
    s[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 220 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) +
                                static_cast<int>(x >> 22) - 512);
  }
  return s;
}

constexpr size_t kSeconds = 10;

// Real-time factor = encode time / audio time; per-frame p99 over the 320-sample frames.
void BM_VoiceEncoderOggOpus(benchmark::State& state) {
  const auto audio = speechLike(16000 * kSeconds);
  std::vector<double> frames;
  size_t bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    velmora::vsdk::VoiceEncoder encoder;
    encoder.begin(1, 64000, 100);
    const velmora::vsdk::VoiceEncoder::Sink sink = [&](const unsigned char*, size_t n) {
      bytes += n;
      return 0;
    };
    const auto start = Clock::now();
    for (size_t at = 0; at < audio.size(); at += 320) {
      const auto t0 = Clock::now();
      encoder.feed(audio.data() + at, 320, 0, sink);
      frames.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["rtf"] = seconds / (static_cast<double>(state.iterations()) * kSeconds);
  state.counters["frame_p99_us"] = p99(frames);
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_VoiceEncoderOggOpus)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareOpusEncode(benchmark::State& state) {
  const auto audio = speechLike(16000 * kSeconds);
  std::vector<double> frames;
  double seconds = 0;
  unsigned char packet[4096];
  for (auto _ : state) {
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
    opus_encoder_ctl(enc, OPUS_SET_VBR(1));
    opus_encoder_ctl(enc, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_20_MS));
    const auto start = Clock::now();
    for (size_t at = 0; at < audio.size(); at += 320) {
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(opus_encode(enc, audio.data() + at, 320, packet, sizeof packet));
      frames.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    opus_encoder_destroy(enc);
  }
  state.counters["rtf"] = seconds / (static_cast<double>(state.iterations()) * kSeconds);
  state.counters["frame_p99_us"] = p99(frames);
}
BENCHMARK(BM_BareOpusEncode)->UseRealTime()->Unit(benchmark::kMillisecond);

// The work between a wake word and the voice request's first bytes with a 32768-sample tail:
// peek the history, the seamless estimate, the wake-word WAV, the encoder reset and the tail
// feed (Ogg/Opus, 64000 bit/s), against the 64 ms of audio one engine block holds.
void BM_WakewordTailToStream(benchmark::State& state) {
  const auto audio = speechLike(32768);
  velmora::vsdk::LockFreeCircularAudioBuffer<int16_t> history(32000);
  history.write(audio.data(), 32768);
  std::vector<int16_t> tail(32768);
  velmora::vsdk::VoiceEncoder encoder;
  size_t bytes = 0;
  const velmora::vsdk::VoiceEncoder::Sink sink = [&](const unsigned char*, size_t n) {
    bytes += n;
    return 0;
  };
  for (auto _ : state) {
    history.peekNewest(tail.data(), 32768);
    benchmark::DoNotOptimize(velmora::vsdk::estimateSeamless(tail.data() + 16000, 16768));
    auto wav = velmora::vsdk::wavFromSamples(tail.data(), tail.size());
    benchmark::DoNotOptimize(wav.data());
    encoder.begin(1, 64000, 100);
    encoder.feed(tail.data(), tail.size(), 2000, sink);
  }
  state.counters["block_ms"] = 64;
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_WakewordTailToStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
