#pragma once
// The boot loader's A/B boot-control record: 32 bytes at offset 2048 of the metadata device
// (a regular file in tests). Two slots, each with a priority, the boots it has left and
// whether a boot of it was declared good; a CRC-32 of bytes 0-27, big-endian, at 28-31.

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace velmora::quillwren::ota {

inline constexpr uint64_t kAbMetadataOffset = 2048;
inline constexpr size_t kAbMetadataSize = 32;
inline constexpr const char* kAbMetadataDefaultPath = "/dev/misc";
// What a boot declared good leaves in its slot. The device's boot loader stops counting
// down on successful_boot and expects 7 here; keep the value in this one place.
inline constexpr uint8_t kAbTriesAfterSuccessfulBoot = 7;

// The record as JSON, whatever its magic; missing bytes read as 0. "crc32" is bytes 28-31
// read little-endian (the byte-swapped form of the stored CRC), as the telemetry has it.
nlohmann::json abMetadataToJson(std::span<const uint8_t> record);

// CRC-32 as zlib computes it.
uint32_t abMetadataCrc(std::span<const uint8_t> bytes);

// Marks the running slot (B when A's priority is lower, else A) as booted successfully and
// rewrites the CRC, in place and without truncating the file. A record without the magic
// is never written. Every outcome is logged; true when the record was written.
bool markAbBootSuccessful(const std::string& metadataPath);

}  // namespace velmora::quillwren::ota
