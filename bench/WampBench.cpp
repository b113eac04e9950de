// WAMP MessagePack encoding and decoding of a 1-2 KB player-state EVENT and of a
// 31,680-byte binary RESULT (one OTA chunk), with the JSON library's own to_msgpack and
// from_msgpack of the same value in the same run as the anchor.
//
// Our encoder adds the byte-array scan; our decoder adds the depth gate, the strict
// record extraction and, for EVENTs, the compact JSON text of the payload.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "interapp/WampEncoding.h"
#include "interapp/WampMessage.h"

using namespace velmora::quillwren;
using nlohmann::json;

namespace {

constexpr size_t kOtaChunkSize = 31680;

json playerStateEvent() {
  json queue = json::array();
  for (int i = 0; i < 9; ++i)
    queue.push_back({{"uri", "velmora:track:" + std::string(22, static_cast<char>('a' + i))},
                     {"name", "Track number " + std::to_string(i)},
                     {"artist", "Some Artist"},
                     {"duration_ms", 201000 + i}});
  json state = {
      {"track",
       {{"uri", "velmora:track:4uLU6hMCjMI75M1A2tKUQC"},
        {"name", "A rather long song title (Remastered 2011)"},
        {"artist", {{"name", "The Band"}, {"uri", "velmora:artist:0OdUWJ0sBjDrqHygGUXeCF"}}},
        {"album", {{"name", "The Album"}, {"uri", "velmora:album:6dVIqQ8qmQ5GBnJ9shOYGE"}}},
        {"image_id", "velmora:image:ab67616d0000b273e8107e6d9214baa81bb79bba"},
        {"duration_ms", 236000},
        {"saved", true}}},
      {"playback_position", 61234},
      {"playback_speed", 1.0},
      {"is_paused", false},
      {"playback_restrictions", {{"can_skip_next", true}, {"can_skip_prev", true}, {"can_seek", true}}},
      {"playback_options", {{"shuffle", false}, {"repeat", 0}}},
      {"context_uri", "velmora:playlist:37i9dQZF1DXcBWIGoYBM5M"},
      {"next_tracks", queue}};
  return json::array({36, 1234567, 7654321, json::object(), json::array(), state});
}

json binaryResult() {
  std::vector<uint8_t> chunk(kOtaChunkSize);
  for (size_t i = 0; i < kOtaChunkSize; ++i) chunk[i] = static_cast<uint8_t>(i * 31);
  return json::array({50, 4242, json::object(), json::binary(std::move(chunk))});
}

using Encoder = std::vector<uint8_t> (*)(const json&);
using Decoder = void (*)(const std::vector<uint8_t>&);

std::vector<uint8_t> libraryEncode(const json& value) { return json::to_msgpack(value); }

void ourDecode(const std::vector<uint8_t>& bytes) { benchmark::DoNotOptimize(wamp::WampMessage::decode(bytes).get()); }

// The parser layer alone: depth-limited SAX building, against the library's own parse.
void ourParse(const std::vector<uint8_t>& bytes) {
  json parsed;
  parseMsgpack(bytes, parsed);
  benchmark::DoNotOptimize(parsed);
}

void libraryDecode(const std::vector<uint8_t>& bytes) {
  json parsed = json::from_msgpack(bytes);
  benchmark::DoNotOptimize(parsed);
}

void encode(benchmark::State& state, Encoder encoder, const json& value, bool bytes) {
  size_t size = 0;
  for (auto _ : state) {
    auto encoded = encoder(value);
    size = encoded.size();
    benchmark::DoNotOptimize(encoded.data());
  }
  state.counters["size"] = double(size);
  if (bytes) state.SetBytesProcessed(int64_t(state.iterations() * size));
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void decode(benchmark::State& state, Decoder decoder, const json& value, bool bytes) {
  const auto encoded = json::to_msgpack(value);
  for (auto _ : state) decoder(encoded);
  if (bytes) state.SetBytesProcessed(int64_t(state.iterations() * encoded.size()));
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// The library doing the same work as our EVENT decoder: parse, then the payload's text.
void decodeLibraryWithPayloadText(benchmark::State& state, const json& value) {
  const auto encoded = json::to_msgpack(value);
  for (auto _ : state) {
    json parsed = json::from_msgpack(encoded);
    std::string payload = parsed[5].dump();
    benchmark::DoNotOptimize(payload.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

const json kEvent = playerStateEvent();
const json kResult = binaryResult();

}  // namespace

BENCHMARK_CAPTURE(encode, player_state_event, wamp::toMsgpack, kEvent, false);
BENCHMARK_CAPTURE(encode, player_state_event_anchor, libraryEncode, kEvent, false);
BENCHMARK_CAPTURE(decode, player_state_event, ourDecode, kEvent, false);
BENCHMARK_CAPTURE(decode, player_state_event_parse_only, ourParse, kEvent, false);
BENCHMARK_CAPTURE(decode, player_state_event_anchor, libraryDecode, kEvent, false);
BENCHMARK_CAPTURE(decodeLibraryWithPayloadText, player_state_event_anchor, kEvent);
BENCHMARK_CAPTURE(encode, binary_result_31680, wamp::toMsgpack, kResult, true);
BENCHMARK_CAPTURE(encode, binary_result_31680_anchor, libraryEncode, kResult, true);
BENCHMARK_CAPTURE(decode, binary_result_31680, ourDecode, kResult, true);
BENCHMARK_CAPTURE(decode, binary_result_31680_anchor, libraryDecode, kResult, true);

BENCHMARK_MAIN();
