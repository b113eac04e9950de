#pragma once
// The daemon's one connection to BlueZ on the D-Bus system bus: the exported pairing agent
// and profile objects that BlueZ calls back, and synchronous calls on the first adapter
// ("/org/bluez/hci0") and its devices.
//
// Only the connection that holds the bus name "org.bluez" may call the exported objects;
// anyone else gets org.freedesktop.DBus.Error.AccessDenied. Method calls arrive on the GLib
// main-loop thread; the synchronous calls may be made from any thread.

#include <memory>
#include <mutex>
#include <string>

#include "glib/IBluetoothProfile.h"
#include "glib/IPairingAgent.h"

typedef struct _GVariant GVariant;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;

namespace velmora::quillwren {

// True for "XX:XX:XX:XX:XX:XX" with hexadecimal digits of either case, the only MAC text
// that may become part of an object path or a settings key.
bool isMacAddressText(const std::string& text);

class GlibDbus : public std::enable_shared_from_this<GlibDbus> {
 public:
  static constexpr const char* kAgentPath = "/com/quillwren/agent";
  static constexpr const char* kProfilePathPrefix = "/com/quillwren/";
  static constexpr const char* kIap2ProfileName = "iAP2";
  static constexpr const char* kIap2ProfileUuid = "00000000-DECA-FADE-DECA-DEAFDECACAFF";

  // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set); without one every
  // operation only logs. Create it with std::make_shared: the exported objects reach it
  // through a weak reference.
  GlibDbus();
  ~GlibDbus();
  GlibDbus(const GlibDbus&) = delete;
  GlibDbus& operator=(const GlibDbus&) = delete;

  void registerAgent(const std::string& path, std::shared_ptr<IPairingAgent> agent);
  // The profile is not kept alive here; its owner holds it.
  void registerProfile(const std::string& name, const std::string& uuid, std::shared_ptr<IBluetoothProfile> profile);

  // "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF" for "AA:BB:CC:DD:EE:FF"; empty (and a log line)
  // for any text that is not a MAC address.
  static std::string devicePath(const std::string& mac);
  // The MAC text of a device path ('_' back to ':'); empty for a path shorter than the prefix.
  static std::string macOfDevicePath(const std::string& path);

  void callDeviceMethod(const std::string& devicePath, const std::string& method);
  // Takes the floating reference of parameters (may be null).
  void callAdapterMethod(const std::string& method, GVariant* parameters);
  std::string getStringProperty(const std::string& devicePath, const std::string& property);
  bool getBooleanProperty(const std::string& devicePath, const std::string& property);
  // Takes the floating reference of value.
  void setDeviceProperty(const std::string& devicePath, const std::string& property, GVariant* value);

  bool isConnected() const { return m_connection != nullptr; }
  std::string uniqueName() const;

  // The method-call handlers of the exported objects (GLib main-loop thread).
  void onAgentMethodCall(const char* sender, const char* interface, const char* method, GVariant* parameters,
                         GDBusMethodInvocation* invocation);
  void onProfileMethodCall(const char* sender, const char* interface, const char* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation);

 private:
  struct BlueZOwner;

  // A synchronous call to "org.bluez" with the fixed time-out; the reply or null (error set).
  GVariant* call(const char* object, const char* interface, const char* method, GVariant* parameters,
                 const char* replyType, std::string* error);
  bool isBlueZ(const char* sender) const;
  bool refuseUnlessBlueZ(const char* sender, const char* method, GDBusMethodInvocation* invocation);
  GVariant* readDeviceProperty(const char* logFormat, const std::string& devicePath, const std::string& property);

  GDBusConnection* m_connection = nullptr;
  std::shared_ptr<BlueZOwner> m_owner;
  unsigned m_ownerWatch = 0;
  unsigned m_agentRegistration = 0;
  unsigned m_profileRegistration = 0;
  // Written at start-up, read by the handlers on the GLib thread.
  mutable std::mutex m_targetsMutex;
  std::shared_ptr<IPairingAgent> m_agent;
  std::weak_ptr<IBluetoothProfile> m_profile;
};

}  // namespace velmora::quillwren
