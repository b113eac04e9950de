/*
 * Fixes version and build texts at compile time; being inline, each constant is one object however
 * many sources include it.
 */
#pragma once
// Build constants of the daemon.

namespace velmora::quillwren::build {
inline constexpr const char* kShortVersion = "0.48.2";
inline constexpr const char* kBuildDescription = "HEAD-v0.48.2-g7c44b7c3";
inline constexpr const char* kVsdkBuildDescription = "b'HEAD'-v1.4.81-g6bde786f";
inline constexpr const char* kVoiceFrontEndFlavour = "vod";
}  // namespace velmora::quillwren::build
