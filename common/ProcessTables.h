#pragma once
// Constant tables shared by the iAP2 link, the telemetry collector and the activity detector.

#include <array>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "common/Event.h"

namespace velmora::quillwren::tables {

// Bytes that open an iAP2 link on RFCOMM.
inline const std::vector<uint8_t> kIap2DeviceDetect = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};

// Topics whose updates count as user activity.
inline constexpr std::array<std::string_view, 8> kActivityTopics = {
    "com.velmora.player_state", "com.velmora.quillwren.player_state", "com.velmora.current_context",
    "com.velmora.status",       "com.velmora.alert",                  "com.velmora.session_state",
    "com.velmora.quillwren.voice.session_updates", "com.velmora.play_queue"};

// Procedures whose calls do not count as user activity.
inline constexpr std::array<std::string_view, 2> kNonActivityProcedures = {
    "com.velmora.quillwren.instrumentation.log", "com.velmora.quillwren.instrumentation.request"};

// Publishers whose calls count as user activity.
inline constexpr std::array<ComponentId, 2> kActivityPublishers = {ComponentId::FRONTEND_MANAGER, ComponentId::VSDK};

// Topics the iPhone session wrapper caches.
inline constexpr std::array<std::string_view, 8> kIphoneWrapperCachedTopics = {
    "com.velmora.player_state", "com.velmora.play_queue",  "com.velmora.current_context",
    "com.velmora.current_track", "com.velmora.shuffle",    "com.velmora.repeat",
    "com.velmora.track_elapsed", "com.velmora.quillwren.player_state"};

// "/proc/meminfo" keys and the memory record's field names.
inline const std::map<std::string_view, std::string_view> kMemInfoKeys = {
    {"Buffers", "buffers"},       {"Cached", "cached"},          {"MemAvailable", "mem_available"},
    {"MemFree", "mem_free"},      {"MemTotal", "mem_total"},     {"SwapCached", "swap_cached"},
    {"SwapFree", "swap_free"},    {"SwapTotal", "swap_total"}};

// "/proc/<pid>/status" keys and the process memory record's field names.
inline const std::map<std::string_view, std::string_view> kProcessStatusKeys = {{"VmRSS", "vm_rss"},
                                                                                {"VmHWM", "vm_hwm"}};

// A "key: number ..." line of the files above, and a bare number.
inline constexpr const char* kKeyNumberLinePattern = R"(([a-zA-Z0-9]+):\s+([0-9]+).*)";
inline constexpr const char* kNumberPattern = "([0-9]+)";

// Processes whose memory the telemetry collector reports, in report order.
inline constexpr std::array<std::string_view, 5> kReportedProcesses = {
    "supervisord", "qt-quillwren-app", "bluetoothd", "swupdate", "vl-als-backlight"};

}  // namespace velmora::quillwren::tables
