/*
 * Signs a WAMP challenge with a key that is read from disk again for each signature.
 * wampcraSignature takes a copy of the current path, lets readKey load the file into a self-wiping
 * buffer, and turns the HMAC of the challenge into base64 text. The path is the only state that
 * outlives a call, so a replaced key file counts from the next challenge on. An unusable file ends
 * in an empty optional.
 */
#include "interapp/WampAuthKey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "common/Base64.h"
#include "common/Log.h"
#include "common/Sha256.h"

namespace velmora::quillwren::wamp {
namespace {

std::mutex g_keyFileMutex;
std::string g_keyFile = kDefaultWampKeyFile;

// Wipes the buffer when it goes out of scope, whatever way the scope is left.
struct WipedBuffer {
  uint8_t bytes[kWampKeySize + 1];
  // explicit_bzero, because the compiler may drop a plain memset on a buffer that is about to die.
  ~WipedBuffer() { explicit_bzero(bytes, sizeof bytes); }
};

// Reads exactly kWampKeySize bytes into key; false (with the reason logged) otherwise.
bool readKey(const std::string& path, WipedBuffer& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    LOGE("WAMP key file %s cannot be opened: %s; not answering the challenge", path.c_str(), std::strerror(errno));
    return false;
  }
  struct stat info{};
  // The check is made on the open descriptor, so it describes the very file that is read below,
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    LOGE("WAMP key file %s is not a regular file; not answering the challenge", path.c_str());
    ::close(fd);
    return false;
  }
  // Loose permissions only cause a warning; the key is still used.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    LOGW("WAMP key file %s is accessible to group or others (mode %o); it should be 0600", path.c_str(),
         static_cast<unsigned>(info.st_mode & 07777));
  // One byte more than the key, to tell a key from a longer file.
  size_t length = 0;
  // read may return fewer bytes than asked for, so it is repeated until the buffer is full, the
  // file ends or a real error occurs.
  while (length < sizeof key.bytes) {
    ssize_t n = ::read(fd, key.bytes + length, sizeof key.bytes - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  ::close(fd);
  // A 32-byte key followed by a newline gives length 33 and is refused; a read error shows up here
  // as a short length.
  if (length != kWampKeySize) {
    LOGE("WAMP key file %s does not hold exactly %zu bytes; not answering the challenge", path.c_str(), kWampKeySize);
    return false;
  }
  return true;
}

}  // namespace

void setWampKeyFile(std::string path) {
  std::lock_guard lock(g_keyFileMutex);
  g_keyFile = std::move(path);
}

std::string wampKeyFile() {
  std::lock_guard lock(g_keyFileMutex);
  return g_keyFile;
}

std::optional<std::string> wampcraSignature(std::string_view challenge) {
  WipedBuffer key;
  if (!readKey(wampKeyFile(), key)) return std::nullopt;
  uint8_t mac[Sha256::kDigestSize];
  hmacSha256(key.bytes, kWampKeySize, reinterpret_cast<const uint8_t*>(challenge.data()), challenge.size(), mac);
  std::string signature = base64Encode(mac, sizeof mac);
  explicit_bzero(mac, sizeof mac);
  return signature;
}

}  // namespace velmora::quillwren::wamp
