#pragma once
// Layout files and word arrays: readers of the stored packet stream, plain or enciphered
// (LayoutFormat.h), and the loaders that run it packet by packet through the interpreter.

#include <cstdint>
#include <cstdio>

#include "dsp-runtime/LayoutFormat.h"
#include "dsp-runtime/RuntimeInstance.h"

namespace velmora::dsp {

// Where stored layout words come from.
class LayoutWordSource {
 public:
  virtual ~LayoutWordSource() = default;
  // Copies up to maxWords words; answers how many (fewer only at the end of the data).
  virtual uint32_t read(uint32_t* words, uint32_t maxWords) = 0;
  // All words the source holds, read or not.
  virtual uint64_t totalWords() const = 0;
};

class ArrayWordSource final : public LayoutWordSource {
 public:
  ArrayWordSource(const uint32_t* words, uint64_t count) : m_words(words), m_count(count) {}
  uint32_t read(uint32_t* words, uint32_t maxWords) override;
  uint64_t totalWords() const override { return m_count; }

 private:
  const uint32_t* m_words;
  uint64_t m_count;
  uint64_t m_position = 0;
};

// Reads whole little-endian words from an open file; a partial last word is not read.
class FileWordSource final : public LayoutWordSource {
 public:
  FileWordSource(FILE* file, uint64_t sizeBytes) : m_file(file), m_words(sizeBytes / 4) {}
  uint32_t read(uint32_t* words, uint32_t maxWords) override;
  uint64_t totalWords() const override { return m_words; }

 private:
  FILE* m_file;
  uint64_t m_words;
};

// Reads stored packets, 64 words at a time from its source, deciphering each block when it has
// a key. Lengths are checked against the caller's buffer before any argument word is read.
class LayoutStreamReader {
 public:
  // key: null for a plain stream.
  LayoutStreamReader(LayoutWordSource& source, const LayoutKey* key);

  // Reads the next packet into packet (capacity words) and appends its checksum word.
  // DSP_OK with storedWords = the stream words it took (L - 1); DSP_END_OF_STREAM at a zero
  // header or the end of the data; DSP_BAD_ENCRYPTED_HEADER when the signature, the size or the
  // check block is wrong; DSP_WRONG_WORD_COUNT for a stored length below 2 or a packet cut short
  // by the end of the data; DSP_PACKET_TOO_LONG for a length above capacity.
  int32_t readPacket(uint32_t* packet, uint32_t capacity, uint32_t& storedWords);

 private:
  // Words copied (fewer than n at the end of the data), or a negative code.
  int32_t readWords(uint32_t* words, uint32_t n);
  int32_t refill();
  int32_t readCheckBlock();

  LayoutWordSource& m_source;
  bool m_enciphered;
  LayoutKey m_key;
  bool m_checkDone = false;
  uint32_t m_block[LAYOUT_BLOCK_WORDS] = {};
  uint32_t m_valid = 0;
  uint32_t m_position = 0;
};

// Loads a layout file. Writes "BinaryLoadSingle <path>: ..." progress lines to standard error.
// Answers 0, DSP_FILE_NOT_FOUND, a reader code or the code of the first failing packet, whose
// stream word offset goes to failingOffset (0 on success). A file shorter than one word loads
// nothing and succeeds. key: null for a plain file.
int32_t BinaryLoadSingle(RuntimeInstance& instance, const char* path, uint32_t* failingOffset, const LayoutKey* key);

// Loads a layout from count words, as BinaryLoadSingle does for files. Runs in the installed
// packet buffer, or in its own when none is installed.
int32_t LoadLayoutArray(RuntimeInstance& instance, const uint32_t* words, uint32_t count, uint32_t* failingOffset,
                        const LayoutKey* key);

}  // namespace velmora::dsp
