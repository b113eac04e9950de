/*
 * Runs a stored layout, from a file or an array, as a sequence of tuning packets. Both loaders put
 * a word source under a LayoutStreamReader and pass it to runStream, which reads a packet into the
 * installed packet buffer, has the interpreter execute it there and takes the reply from the same
 * buffer. The reader fetches blocks, deciphers them when it has a key, and cuts packets out of
 * them across block borders. The first failure ends the load, and the effects of packets already
 * run are not undone here.
 */
#include "dsp-runtime/LayoutLoader.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <optional>

#include "dsp-runtime/TuningInterpreter.h"

namespace velmora::dsp {

// File bytes go into uint32_t words unswapped, so a big-endian build would misread the packet
// headers.
static_assert(std::endian::native == std::endian::little, "layout words are stored little-endian");

namespace {

constexpr const char* LOAD_ENTER = "BinaryLoadSingle %s: enter\n";
constexpr const char* LOAD_NO_FILE = "BinaryLoadSingle %s: no such file\n";
constexpr const char* LOAD_ERROR = "BinaryLoadSingle %s: error %d at offset %d\n";
constexpr const char* LOAD_SUCCESS = "BinaryLoadSingle %s: leave success\n";

using LoaderPacketBuffer = std::array<uint32_t, LOADER_PACKET_WORDS>;

// Creation opcodes answer the new id first and the status second.
bool answersIdThenStatus(uint32_t opcode) {
  return opcode == OP_CREATE_WIRE || opcode == OP_CREATE_MODULE || opcode == OP_CREATE_LAYOUT;
}

// Runs the packet in the packet buffer; answers its failure code, or 0.
int32_t runPacket(RuntimeInstance& instance, uint32_t* packet) {
  // Kept before the packet runs, because the reply takes the packet's place in the buffer.
  const uint32_t opcode = packetOpcode(packet[0]);
  if (int32_t refused = ExecuteTuningPacket(instance); refused != DSP_OK) return refused;
  const uint32_t replyLength = packetLength(packet[0]);
  // A reply of length 2 is header and checksum alone and carries no status, so it counts as
  // success.
  if (replyLength > 2 && int32_t(packet[1]) < 0) return int32_t(packet[1]);
  // A failed wire or layout creation answers id 0 with the status after it.
  if (answersIdThenStatus(opcode) && replyLength > 3 && int32_t(packet[2]) < 0) return int32_t(packet[2]);
  return DSP_OK;
}

// Reads and runs packets until the stream ends or streamWords have been consumed. On failure
// failingOffset names the failing packet's first stored word.
int32_t runStream(RuntimeInstance& instance, LayoutStreamReader& reader, uint64_t streamWords,
                  uint32_t& failingOffset) {
  failingOffset = 0;
  uint64_t consumed = 0;
  // For an enciphered layout streamWords also counts the signature and the check block, 65 words
  // that readPacket never hands out. There the loop ends through DSP_END_OF_STREAM or a failure,
  // while a plain stream without a zero header ends at this bound.
  while (consumed < streamWords) {
    uint32_t capacity = 0;
    uint32_t* packet = GetPacketBuffer(&capacity);
    uint32_t stored = 0;
    int32_t status = packet ? reader.readPacket(packet, capacity, stored) : DSP_OUT_OF_RANGE;
    if (status == DSP_END_OF_STREAM) break;
    if (status == DSP_OK) status = runPacket(instance, packet);
    if (status != DSP_OK) {
      failingOffset = uint32_t(std::min<uint64_t>(consumed, UINT32_MAX));
      return status;
    }
    // Counts header and arguments without the checksum. In an enciphered layout the offset
    // therefore starts at the first word after the check block.
    consumed += stored;
  }
  return DSP_OK;
}

}  // namespace

uint32_t ArrayWordSource::read(uint32_t* words, uint32_t maxWords) {
  // At the end of the array n is 0, which the reader takes as the end of the data.
  const uint64_t n = std::min<uint64_t>(maxWords, m_count - m_position);
  std::copy_n(m_words + m_position, n, words);
  m_position += n;
  return uint32_t(n);
}

uint32_t FileWordSource::read(uint32_t* words, uint32_t maxWords) {
  return uint32_t(std::fread(words, sizeof(uint32_t), maxWords, m_file));
}

// The key is copied, so stepping it here leaves the caller's key at its start value, ready for
// another load.
LayoutStreamReader::LayoutStreamReader(LayoutWordSource& source, const LayoutKey* key)
    : m_source(source), m_enciphered(key != nullptr), m_key(key ? *key : LayoutKey{}) {}

int32_t LayoutStreamReader::readCheckBlock() {
  // The size is checked first, so no block is ever read past the end of the data.
  if (!isEncipheredLayoutSize(m_source.totalWords())) return DSP_BAD_ENCRYPTED_HEADER;
  uint32_t signature = 0;
  uint32_t check[LAYOUT_BLOCK_WORDS];
  if (m_source.read(&signature, 1) != 1 || m_source.read(check, LAYOUT_BLOCK_WORDS) != LAYOUT_BLOCK_WORDS) {
    return DSP_BAD_ENCRYPTED_HEADER;
  }
  XxteaDecipher(check, LAYOUT_BLOCK_WORDS, m_key);
  AdvanceLayoutKey(m_key);
  ApplyKeyModifier(m_key, check);
  // A wrong pass phrase shows up here as a wrong check[0]. The key and the source have both moved
  // on by now, so a reader that fails here cannot be retried.
  if (signature != LAYOUT_SIGNATURE || check[0] != LAYOUT_CHECK_VALUE) return DSP_BAD_ENCRYPTED_HEADER;
  m_checkDone = true;
  return DSP_OK;
}

int32_t LayoutStreamReader::refill() {
  // Emptied first, so that a failed refill leaves no words of the previous block to be read again.
  m_position = 0;
  m_valid = 0;
  if (m_enciphered && !m_checkDone) {
    if (int32_t status = readCheckBlock(); status != DSP_OK) return status;
  }
  // A plain stream may end with a short block; 0 words mean the end of the data.
  m_valid = m_source.read(m_block, LAYOUT_BLOCK_WORDS);
  if (m_enciphered && m_valid != 0) {
    if (m_valid != LAYOUT_BLOCK_WORDS) return DSP_BAD_ENCRYPTED_HEADER;  // the file shrank under us
    XxteaDecipher(m_block, LAYOUT_BLOCK_WORDS, m_key);
    AdvanceLayoutKey(m_key);
  }
  return DSP_OK;
}

int32_t LayoutStreamReader::readWords(uint32_t* words, uint32_t n) {
  uint32_t done = 0;
  while (done < n) {
    if (m_position == m_valid) {
      if (int32_t status = refill(); status != DSP_OK) return status;
      if (m_valid == 0) break;
    }
    // With 4 words left in the block, a request for 10 copies 4, refills and copies the other 6.
    const uint32_t take = std::min(n - done, m_valid - m_position);
    std::copy_n(m_block + m_position, take, words + done);
    m_position += take;
    done += take;
  }
  return int32_t(done);
}

int32_t LayoutStreamReader::readPacket(uint32_t* packet, uint32_t capacity, uint32_t& storedWords) {
  storedWords = 0;
  uint32_t header = 0;
  int32_t got = readWords(&header, 1);
  if (got < 0) return got;
  // The zero padding of the last enciphered block ends the stream here as well.
  if (got == 0 || header == 0) return DSP_END_OF_STREAM;
  const uint32_t length = storedPacketLength(header);
  if (length < 2) return DSP_WRONG_WORD_COUNT;
  if (length > capacity) return DSP_PACKET_TOO_LONG;
  packet[0] = header;
  got = readWords(packet + 1, length - 2);
  if (got < 0) return got;
  // The data ended inside the packet: a cut layout, not the end of a whole one.
  if (uint32_t(got) != length - 2) return DSP_WRONG_WORD_COUNT;
  // The interpreter expects the checksum that the stored form leaves out. For length 5 the stream
  // gives the header and 3 arguments, the checksum goes to packet[4], and storedWords is 4.
  packet[length - 1] = xorWords(packet, length - 1);
  storedWords = length - 1;
  return DSP_OK;
}

int32_t BinaryLoadSingle(RuntimeInstance& instance, const char* path, uint32_t* failingOffset, const LayoutKey* key) {
  uint32_t offset = 0;
  FILE* file = std::fopen(path, "rb");
  std::fprintf(stderr, LOAD_ENTER, path);
  struct stat info {};
  if (file && (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode))) {
    std::fclose(file);  // a directory or device is no layout file
    file = nullptr;
  }
  if (!file) {
    std::fprintf(stderr, LOAD_NO_FILE, path);
    if (failingOffset) *failingOffset = 0;
    return DSP_FILE_NOT_FOUND;
  }
  FileWordSource source(file, uint64_t(info.st_size));
  LayoutStreamReader reader(source, key);
  LoaderPacketBuffer buffer;
  int32_t status = DSP_OK;
  {
    // A file load installs its own buffer even when the caller has one, so its packets do not
    // overwrite a packet being handled there.
    ScopedPacketBuffer installed(buffer.data(), uint32_t(buffer.size()));
    status = runStream(instance, reader, source.totalWords(), offset);
  }
  std::fclose(file);
  if (status == DSP_OK) {
    std::fprintf(stderr, LOAD_SUCCESS, path);
  } else {
    std::fprintf(stderr, LOAD_ERROR, path, status, int(offset));
  }
  if (failingOffset) *failingOffset = offset;
  return status;
}

int32_t LoadLayoutArray(RuntimeInstance& instance, const uint32_t* words, uint32_t count, uint32_t* failingOffset,
                        const LayoutKey* key) {
  LoaderPacketBuffer own;
  std::optional<ScopedPacketBuffer> installed;
  // A buffer that is already installed gets overwritten by the layout's packets and replies, and
  // its capacity limits the packet length. The optional keeps the loader's own buffer installed
  // until the function returns.
  if (!GetPacketBuffer()) installed.emplace(own.data(), uint32_t(own.size()));
  uint32_t offset = 0;
  int32_t status = DSP_OK;
  // Null or empty input loads nothing and answers DSP_OK with offset 0.
  if (words && count != 0) {
    ArrayWordSource source(words, count);
    LayoutStreamReader reader(source, key);
    status = runStream(instance, reader, count, offset);
  }
  if (failingOffset) *failingOffset = offset;
  return status;
}

}  // namespace velmora::dsp
