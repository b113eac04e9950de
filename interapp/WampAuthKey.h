#pragma once
// The wampcra key: a provisioned 32-byte secret shared with the phone app, kept in a
// root-owned file of mode 0600. It is read only while a challenge is signed and wiped right
// after; it is never logged and never stored anywhere else.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::quillwren::wamp {

inline constexpr const char* kDefaultWampKeyFile = "/etc/quillwren/wamp.key";
inline constexpr size_t kWampKeySize = 32;

// Where the key is read from; set once at start-up (from --wamp-key-file), before any
// session signs. Tests point it at a key file of their own.
void setWampKeyFile(std::string path);
std::string wampKeyFile();

// base64(HMAC-SHA256(key, challenge)), 44 characters; nothing when the key file cannot be
// used (the reason is logged at error level, without any key material).
std::optional<std::string> wampcraSignature(std::string_view challenge);

}  // namespace velmora::quillwren::wamp
