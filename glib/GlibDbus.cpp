/*
 * Connects a program to the BlueZ daemon over its own system-bus connection, in both directions.
 * Incoming calls on the exported agent and profile objects enter through vtable handlers, which
 * lock a weak reference to the GlibDbus, check that the sender is BlueZ, then unpack the arguments
 * for the agent or profile. Outgoing requests to BlueZ block in one shared helper, and failures
 * are logged instead of thrown. The two directions share the connection, the agent and profile
 * pointers under m_targetsMutex, and the BlueZ owner name under a mutex of its own. A shared_ptr
 * must own the object before anything is registered, because the handlers find it through
 * weak_from_this().
 */
#include "glib/GlibDbus.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "common/Log.h"

namespace velmora::quillwren {
namespace {
constexpr const char* kBlueZName = "org.bluez";
constexpr const char* kBlueZRoot = "/org/bluez";
constexpr const char* kAdapterPath = "/org/bluez/hci0";
// Used in both directions: devicePath() appends an address to it and macOfDevicePath() cuts off
// its length. The adapter is fixed to hci0, so paths built here name devices on that adapter only.
constexpr const char* kDevicePathPrefix = "/org/bluez/hci0/dev_";
constexpr const char* kAgentCapability = "DisplayYesNo";
constexpr const char* kAgentInterface = "org.bluez.Agent1";
constexpr const char* kProfileInterface = "org.bluez.Profile1";
constexpr const char* kDeviceInterface = "org.bluez.Device1";
constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kPairingRejected = "Pairing rejected";
// Upper limit for each blocking call, not for a whole method: registerAgent() makes two calls in a
// row and can hold its caller for up to 20 seconds.
constexpr int kCallTimeoutMs = 10000;
constexpr uint16_t kIap2Channel = 1;
constexpr uint16_t kIap2Psm = 3;

// The argument types here must agree with the hasType() checks and the reply formats in
// onAgentMethodCall(). The node name plays no part in the export, since the object path is passed
// to exportObject() separately.
constexpr const char* kAgentXml =
    "<node name='/com/quillwren/agent'>"
    " <interface name='org.bluez.Agent1'>"
    "  <method name='Release'/>"
    "  <method name='RequestPinCode'><arg type='o' direction='in'/><arg type='s' direction='out'/></method>"
    "  <method name='DisplayPinCode'><arg type='o' direction='in'/><arg type='s' direction='in'/></method>"
    "  <method name='RequestPasskey'><arg type='o' direction='in'/><arg type='u' direction='out'/></method>"
    "  <method name='DisplayPasskey'><arg type='o' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='q' direction='in'/></method>"
    "  <method name='RequestConfirmation'><arg type='o' direction='in'/><arg type='u' direction='in'/></method>"
    "  <method name='RequestAuthorization'><arg type='o' direction='in'/></method>"
    "  <method name='AuthorizeService'><arg type='o' direction='in'/><arg type='s' direction='in'/></method>"
    "  <method name='Cancel'/>"
    " </interface>"
    "</node>";

// The "h" argument of NewConnection is not a descriptor but an index into the descriptor list that
// travels with the message, so onProfileMethodCall() has to look it up there.
constexpr const char* kProfileXml =
    "<node>"
    " <interface name='org.bluez.Profile1'>"
    "  <method name='Release'/>"
    "  <method name='NewConnection'><arg type='o' direction='in'/><arg type='h' direction='in'/>"
    "<arg type='a{sv}' direction='in'/></method>"
    "  <method name='RequestDisconnection'><arg type='o' direction='in'/></method>"
    " </interface>"
    "</node>";

// Owns the GError that a GLib call stores through &error and frees it at scope exit. GLib expects
// the pointer to be null on entry, so one instance may serve several calls only while all earlier
// ones have succeeded.
struct GErrorText {
  GError* error = nullptr;
  ~GErrorText() {
    if (error) g_error_free(error);
  }
  // The text belongs to the GError and dies with this struct, so it has to be copied if it is
  // needed longer. Without an error it is an empty string, which is still valid for %s.
  const char* text() const { return error ? error->message : ""; }
};

// The exported objects reach their GlibDbus through this, so a call that races with
// destruction finds it gone instead of dangling.
using Target = std::weak_ptr<GlibDbus>;

// The locked shared_ptr keeps the GlibDbus alive until the call has been handled. An invocation
// has to be answered exactly once, so the branch for a destroyed object replies too; otherwise the
// caller would wait for its timeout.
void handleAgentCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  if (auto self = static_cast<Target*>(data)->lock())
    self->onAgentMethodCall(sender, interface, method, parameters, invocation);
  else
    g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Failed", "Agent gone");
}

void handleProfileCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  if (auto self = static_cast<Target*>(data)->lock())
    self->onProfileMethodCall(sender, interface, method, parameters, invocation);
  else
    g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Failed", "Profile gone");
}

// Only the method slot is filled. Neither XML description declares properties, so the getter and
// setter slots can stay null.
const GDBusInterfaceVTable kAgentVTable = {handleAgentCall, nullptr, nullptr, {}};
const GDBusInterfaceVTable kProfileVTable = {handleProfileCall, nullptr, nullptr, {}};

// GLib calls this when the registration goes away, so the heap-allocated Target lasts as long as a
// handler can still be given it.
void freeTarget(gpointer data) { delete static_cast<Target*>(data); }

// Exports interface `name` of the XML at path; the registration id, or 0 with error set.
unsigned exportObject(GDBusConnection* connection, const char* xml, const char* name, const std::string& path,
                      const GDBusInterfaceVTable* vtable, Target target, std::string* error) {
  // Checked first because GLib treats a malformed path as a programming error and would not fill
  // in the GError, leaving the caller without a message.
  if (!g_variant_is_object_path(path.c_str())) {
    *error = "invalid object path " + path;
    return 0;
  }
  GErrorText failure;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &failure.error);
  if (!node) {
    *error = failure.text();
    return 0;
  }
  unsigned id = g_dbus_connection_register_object(connection, path.c_str(),
                                                  g_dbus_node_info_lookup_interface(node, name), vtable,
                                                  new Target(std::move(target)), freeTarget, &failure.error);
  // The registration holds its own reference to the interface description, so the parsed node can
  // go whether or not the export succeeded.
  g_dbus_node_info_unref(node);
  if (id == 0) *error = failure.text();
  return id;
}

bool isHex(char c) { return g_ascii_isxdigit(c); }
}  // namespace

// The current holder of "org.bluez", followed by a name watch on the GLib thread.
struct GlibDbus::BlueZOwner {
  // Guards uniqueName, which the constructor and the name watch write while isBlueZ() reads it for
  // incoming calls.
  std::mutex mutex;
  // A bus-assigned name such as ":1.42". Empty means that nobody is known to hold org.bluez, and
  // isBlueZ() then refuses every sender.
  std::string uniqueName;

  void set(const char* owner) {
    std::lock_guard lock(mutex);
    uniqueName = owner ? owner : "";
  }
  // The data is a heap-allocated shared_ptr rather than a pointer to the GlibDbus, so a callback
  // that arrives late still finds a live BlueZOwner.
  static void appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    (*static_cast<std::shared_ptr<BlueZOwner>*>(data))->set(owner);
  }
  // Clears the name, so calls are refused until a daemon takes org.bluez again and appeared()
  // stores its new unique name.
  static void vanished(GDBusConnection*, const gchar*, gpointer data) {
    (*static_cast<std::shared_ptr<BlueZOwner>*>(data))->set(nullptr);
  }
  static void release(gpointer data) { delete static_cast<std::shared_ptr<BlueZOwner>*>(data); }
};

// Accepts six pairs of hex digits joined by colons: 12 digits and 5 colons make 17 characters.
// Indexes 2, 5, 8, 11 and 14 give i % 3 == 2 and must be colons. Both letter cases pass.
bool isMacAddressText(const std::string& text) {
  if (text.size() != 17) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (i % 3 == 2 ? text[i] != ':' : !isHex(text[i])) return false;
  return true;
}

// Does not throw when the bus is unreachable: m_connection stays null, and the methods that send
// requests test for that before using it.
GlibDbus::GlibDbus() : m_owner(std::make_shared<BlueZOwner>()) {
  GErrorText failure;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &failure.error);
  // A non-null address means failure is still empty, so it can be reused for the connection
  // attempt. The message-bus flag makes GLib send the initial Hello, which is how the connection
  // gets its unique name.
  if (address) {
    // A connection of our own, not GIO's shared singleton: it closes with this object.
    m_connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &failure.error);
    g_free(address);
  }
  if (!m_connection) {
    LOGE("Not able to get system bus");
    LOGD("System bus error: %s", failure.text());
    return;
  }
  // With exit-on-close set, GLib would end the whole process when the bus connection is lost.
  g_dbus_connection_set_exit_on_close(m_connection, FALSE);
  LOGD("D-Bus unique name: %s", g_dbus_connection_get_unique_name(m_connection));

  // Know the holder now, so that a call arriving before the watch reports is judged right.
  GErrorText ownerFailure;
  GVariant* reply = g_dbus_connection_call_sync(m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner",
                                                g_variant_new("(s)", kBlueZName), G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &ownerFailure.error);
  // No reply is an ordinary case, for instance when the daemon is not running. The owner then
  // stays empty until the watch reports one.
  if (reply) {
    const gchar* owner = nullptr;
    // "&s" borrows the string from the reply, so set() has to copy it before the reply is
    // released.
    g_variant_get(reply, "(&s)", &owner);
    m_owner->set(owner);
    g_variant_unref(reply);
  }
  // The watch gets its own shared_ptr to the owner state, deleted by release(). Its callbacks run
  // in the thread-default main context of the constructing thread, so a main loop has to run there
  // for later owner changes to be noticed.
  m_ownerWatch = g_bus_watch_name_on_connection(m_connection, kBlueZName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                BlueZOwner::appeared, BlueZOwner::vanished,
                                                new std::shared_ptr<BlueZOwner>(m_owner), BlueZOwner::release);
}

// The exported objects and the watch are removed while the connection still exists, and only then
// is it closed and released. Without a connection nothing was registered, so the early return
// leaves nothing behind.
GlibDbus::~GlibDbus() {
  if (!m_connection) return;
  if (m_agentRegistration) g_dbus_connection_unregister_object(m_connection, m_agentRegistration);
  if (m_profileRegistration) g_dbus_connection_unregister_object(m_connection, m_profileRegistration);
  if (m_ownerWatch) g_bus_unwatch_name(m_ownerWatch);
  g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
  g_object_unref(m_connection);
}

std::string GlibDbus::uniqueName() const {
  const char* name = m_connection ? g_dbus_connection_get_unique_name(m_connection) : nullptr;
  return name ? name : "";
}

// Turns "AA:BB:CC:DD:EE:FF" into "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF". Other text yields "",
// which is not a valid object path, so the device methods reject it before sending anything.
std::string GlibDbus::devicePath(const std::string& mac) {
  if (!isMacAddressText(mac)) {
    // Escaping keeps line breaks and control characters in the rejected text from garbling the
    // log.
    gchar* escaped = g_strescape(mac.c_str(), nullptr);
    LOGE("Not a Bluetooth address: \"%s\"", escaped);
    g_free(escaped);
    return "";
  }
  std::string path = kDevicePathPrefix + mac;
  for (size_t i = std::char_traits<char>::length(kDevicePathPrefix); i < path.size(); ++i)
    if (path[i] == ':') path[i] = '_';
  return path;
}

// Reverses devicePath(): "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF" gives "AA:BB:CC:DD:EE:FF". The
// prefix is removed by length without being compared, and a path no longer than the prefix gives
// "".
std::string GlibDbus::macOfDevicePath(const std::string& path) {
  const size_t prefix = std::char_traits<char>::length(kDevicePathPrefix);
  std::string mac = path.size() > prefix ? path.substr(prefix) : "";
  for (char& c : mac)
    if (c == '_') c = ':';
  return mac;
}

// Needs a non-null m_connection and blocks until the reply or the timeout. Floating parameters are
// consumed. The caller owns the returned reply and must unref it; on failure the result is null
// and *error holds the message. A null replyType accepts a reply of any type.
GVariant* GlibDbus::call(const char* object, const char* interface, const char* method, GVariant* parameters,
                         const char* replyType, std::string* error) {
  GErrorText failure;
  GVariant* reply = g_dbus_connection_call_sync(m_connection, kBlueZName, object, interface, method, parameters,
                                                replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &failure.error);
  if (!reply) *error = failure.text();
  return reply;
}

void GlibDbus::registerAgent(const std::string& path, std::shared_ptr<IPairingAgent> agent) {
  if (!m_connection) {
    LOGE("No dbus connection");
    return;
  }
  {
    // Stored before the object is exported, so that the first incoming call already finds the
    // agent. The lock is needed because onAgentMethodCall() may read the pointer on another
    // thread.
    std::lock_guard lock(m_targetsMutex);
    m_agent = std::move(agent);
  }
  LOGD("Register agent");
  std::string error;
  // GLib refuses a second export of the same interface on the same path, so the old registration
  // has to go first when an agent is registered again.
  if (m_agentRegistration) g_dbus_connection_unregister_object(m_connection, m_agentRegistration);
  // weak_from_this() yields a usable target only if a shared_ptr owns this object. Otherwise the
  // handler could not lock it and would answer each call with "Agent gone".
  m_agentRegistration =
      exportObject(m_connection, kAgentXml, kAgentInterface, path, &kAgentVTable, weak_from_this(), &error);
  if (m_agentRegistration == 0) LOGE("Failed to register agent object %s", error.c_str());
  // The "o" format used below demands a valid object path, and g_variant_new() treats anything
  // else as a programming error.
  if (!g_variant_is_object_path(path.c_str())) return;  // nothing BlueZ could be told
  if (GVariant* reply = call(kBlueZRoot, "org.bluez.AgentManager1", "RegisterAgent",
                             g_variant_new("(os)", path.c_str(), kAgentCapability), nullptr, &error))
    g_variant_unref(reply);
  else
    LOGE("Failed to register agent in agent manager %s", error.c_str());
  // Has to follow RegisterAgent, since BlueZ can only make an agent the default once it knows it
  // under this path.
  if (GVariant* reply = call(kBlueZRoot, "org.bluez.AgentManager1", "RequestDefaultAgent",
                             g_variant_new("(o)", path.c_str()), nullptr, &error))
    g_variant_unref(reply);
  else
    LOGE("Failed to request default agent %s", error.c_str());
}

void GlibDbus::registerProfile(const std::string& name, const std::string& uuid,
                               std::shared_ptr<IBluetoothProfile> profile) {
  if (!m_connection) {
    LOGE("No dbus connection");
    return;
  }
  // The name becomes part of an object path, where only letters, digits and underscores may stand
  // between slashes. A name with a space or a hyphen therefore fails in exportObject().
  std::string path = kProfilePathPrefix + name;
  LOGD("Register profile: %s", uuid.c_str());
  {
    std::lock_guard lock(m_targetsMutex);
    // Held weakly, unlike the agent: the caller must keep the profile alive. Once it is gone, new
    // connections are closed on arrival.
    m_profile = profile;
  }
  std::string error;
  if (m_profileRegistration) g_dbus_connection_unregister_object(m_connection, m_profileRegistration);
  m_profileRegistration =
      exportObject(m_connection, kProfileXml, kProfileInterface, path, &kProfileVTable, weak_from_this(), &error);
  // Stops here because BlueZ would have no object on which to call NewConnection.
  if (m_profileRegistration == 0) {
    LOGE("Failed to register profile object %s", error.c_str());
    return;
  }
  // Passing the builder's address for "a{sv}" in g_variant_new() below ends and clears it, so no
  // separate cleanup is needed. An early return added in between would have to clear it.
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "Name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&options, "{sv}", "Service", g_variant_new_string(uuid.c_str()));
  // Sent as D-Bus uint16, the type BlueZ expects for both Channel and PSM, so a plain int variant
  // would not do.
  g_variant_builder_add(&options, "{sv}", "Channel", g_variant_new_uint16(kIap2Channel));
  g_variant_builder_add(&options, "{sv}", "PSM", g_variant_new_uint16(kIap2Psm));
  g_variant_builder_add(&options, "{sv}", "RequireAuthentication", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&options, "{sv}", "RequireAuthorization", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&options, "{sv}", "AutoConnect", g_variant_new_boolean(FALSE));
  if (GVariant* reply = call(kBlueZRoot, "org.bluez.ProfileManager1", "RegisterProfile",
                             g_variant_new("(osa{sv})", path.c_str(), uuid.c_str(), &options), nullptr, &error))
    g_variant_unref(reply);
  else
    LOGE("Failed to register profile in profile manager %s", error.c_str());
}

// Suits device methods that take no arguments. It blocks until the daemon answers, and the outcome
// goes only to the log, so the caller cannot tell success from failure.
void GlibDbus::callDeviceMethod(const std::string& devicePath, const std::string& method) {
  if (!m_connection) {
    LOGE("No dbus connection");
    return;
  }
  if (!g_variant_is_object_path(devicePath.c_str())) {
    LOGE("Failed to call device method %s error %s", method.c_str(), "invalid device path");
    return;
  }
  std::string error;
  if (GVariant* reply = call(devicePath.c_str(), kDeviceInterface, method.c_str(), nullptr, nullptr, &error))
    g_variant_unref(reply);
  else
    LOGE("Failed to call device method %s error %s", method.c_str(), error.c_str());
}

void GlibDbus::callAdapterMethod(const std::string& method, GVariant* parameters) {
  // Turns a floating value into a reference of our own, so the unref at the end is right on both
  // branches. Without it, a floating value would leak when there is no connection.
  if (parameters) g_variant_ref_sink(parameters);
  if (!m_connection) {
    LOGE("No dbus connection");
  } else {
    std::string error;
    if (GVariant* reply = call(kAdapterPath, kAdapterInterface, method.c_str(), parameters, nullptr, &error))
      g_variant_unref(reply);
    else
      LOGE("Failed to call adapter method %s error %s", method.c_str(), error.c_str());
  }
  if (parameters) g_variant_unref(parameters);
}

// logFormat must hold exactly two %s, for the path and then the property. The result is a new
// reference that the caller must unref, or null after a logged failure.
GVariant* GlibDbus::readDeviceProperty(const char* logFormat, const std::string& devicePath,
                                       const std::string& property) {
  LOGD(logFormat, devicePath.c_str(), property.c_str());
  if (!m_connection) {
    LOGE("No dbus connection");
    return nullptr;
  }
  if (!g_variant_is_object_path(devicePath.c_str())) {
    LOGE("Failed to get device property %s error %s", property.c_str(), "invalid device path");
    return nullptr;
  }
  std::string error;
  GVariant* reply = call(devicePath.c_str(), kPropertiesInterface, "Get",
                         g_variant_new("(ss)", kDeviceInterface, property.c_str()), "(v)", &error);
  if (!reply) {
    LOGE("Failed to get device property %s error %s", property.c_str(), error.c_str());
    return nullptr;
  }
  GVariant* value = nullptr;
  // Unwraps the variant and returns its content with its own reference, so the value survives the
  // release of the reply.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// Returns "" for a failed read and for a value of another type, so callers cannot tell either from
// a property that really is empty.
std::string GlibDbus::getStringProperty(const std::string& devicePath, const std::string& property) {
  GVariant* value = readDeviceProperty("getStringProperty %s %s", devicePath, property);
  if (!value) return "";
  std::string text;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
    text = g_variant_get_string(value, nullptr);
  else
    LOGE("Failed to get device property %s error %s", property.c_str(), "not a string");
  g_variant_unref(value);
  return text;
}

// False also stands for a failed read or a value that is not a boolean; only the log tells these
// apart.
bool GlibDbus::getBooleanProperty(const std::string& devicePath, const std::string& property) {
  GVariant* value = readDeviceProperty("getBooleanProperty %s %s", devicePath, property);
  if (!value) return false;
  bool result = false;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
    result = g_variant_get_boolean(value);
  else
    LOGE("Failed to get device property %s error %s", property.c_str(), "not a boolean");
  g_variant_unref(value);
  return result;
}

void GlibDbus::setDeviceProperty(const std::string& devicePath, const std::string& property, GVariant* value) {
  // The value is printed, perhaps sent, and released at the end, so a reference of our own is
  // needed throughout. It must not be null. Packing it as "v" below adds another reference and
  // leaves ours intact.
  g_variant_ref_sink(value);
  gchar* printed = g_variant_print(value, FALSE);
  LOGD("setDeviceProperty %s %s %s", devicePath.c_str(), property.c_str(), printed);
  g_free(printed);
  if (!m_connection) {
    LOGE("No dbus connection");
  } else if (!g_variant_is_object_path(devicePath.c_str())) {
    LOGE("Device property %s reply invalid %s", property.c_str(), "invalid device path");
  } else {
    std::string error;
    if (GVariant* reply = call(devicePath.c_str(), kPropertiesInterface, "Set",
                               g_variant_new("(ssv)", kDeviceInterface, property.c_str(), value), nullptr, &error))
      g_variant_unref(reply);
    else
      LOGE("Device property %s reply invalid %s", property.c_str(), error.c_str());
  }
  g_variant_unref(value);
}

// The bus stamps each message with the sender's unique name, such as ":1.42", so the comparison
// uses the recorded owner and not the text "org.bluez". A null sender or an unknown owner counts
// as a mismatch.
bool GlibDbus::isBlueZ(const char* sender) const {
  std::lock_guard lock(m_owner->mutex);
  return sender && !m_owner->uniqueName.empty() && m_owner->uniqueName == sender;
}

// True means that the invocation has already been answered and used up, so the caller must return
// without touching it again.
bool GlibDbus::refuseUnlessBlueZ(const char* sender, const char* method, GDBusMethodInvocation* invocation) {
  if (isBlueZ(sender)) return false;
  LOGE("Refused %s from %s: only the Bluetooth daemon may call", method, sender ? sender : "(none)");
  g_dbus_method_invocation_return_dbus_error(invocation, kAccessDenied, "Only org.bluez may call this object");
  return true;
}

void GlibDbus::onAgentMethodCall(const char* sender, const char* interface, const char* method,
                                 GVariant* parameters, GDBusMethodInvocation* invocation) {
  LOGD("Agent method call sender:%s interface:%s method:%s", sender, interface, method);
  if (refuseUnlessBlueZ(sender, method, invocation)) return;
  std::shared_ptr<IPairingAgent> agent;
  {
    // Only the pointer is copied under the lock. The agent then runs unlocked, so it may take its
    // time or call registerAgent() without a deadlock, and the copy keeps it alive if it is
    // replaced meanwhile.
    std::lock_guard lock(m_targetsMutex);
    agent = m_agent;
  }
  const std::string name = method;
  // g_variant_get() requires the format to match the tuple exactly, so each branch tests the type
  // first. A known method with a wrong tuple falls through to the InvalidArgs branch near the end.
  auto hasType = [&](const char* type) { return g_variant_is_of_type(parameters, G_VARIANT_TYPE(type)); };
  // Filled through "&o", so it points into parameters, which the invocation owns. Each branch
  // therefore calls the agent before it sends the reply.
  const char* device = nullptr;
  if (!agent) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Rejected", kPairingRejected);
  } else if (name == "RequestPinCode" && hasType("(o)")) {
    g_variant_get(parameters, "(&o)", &device);
    std::string pin = agent->RequestPinCode(device);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", pin.c_str()));
  } else if (name == "DisplayPinCode" && hasType("(os)")) {
    const char* pin = nullptr;
    g_variant_get(parameters, "(&o&s)", &device, &pin);
    agent->DisplayPinCode(device, pin);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "RequestPasskey" && hasType("(o)")) {
    g_variant_get(parameters, "(&o)", &device);
    uint32_t passkey = agent->RequestPasskey(device);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", passkey));
  } else if (name == "DisplayPasskey" && hasType("(ouq)")) {
    // These widths must match "u" and "q", because g_variant_get() writes through the pointers it
    // is given without knowing their real types.
    guint32 passkey = 0;
    guint16 entered = 0;
    g_variant_get(parameters, "(&ouq)", &device, &passkey, &entered);
    agent->DisplayPasskey(device, passkey, entered);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "RequestConfirmation" && hasType("(ou)")) {
    guint32 passkey = 0;
    g_variant_get(parameters, "(&ou)", &device, &passkey);
    agent->RequestConfirmation(device, passkey);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "RequestAuthorization" && hasType("(o)")) {
    g_variant_get(parameters, "(&o)", &device);
    agent->RequestAuthorization(device);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "AuthorizeService" && hasType("(os)")) {
    const char* uuid = nullptr;
    g_variant_get(parameters, "(&o&s)", &device, &uuid);
    agent->AuthorizeService(device, uuid);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "Cancel") {
    agent->Cancel();
    g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Canceled", kPairingRejected);
  } else if (name == "Release") {
    agent->Release();
    g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Rejected", kPairingRejected);
  } else if (name == "RequestPinCode" || name == "DisplayPinCode" || name == "RequestPasskey" ||
             name == "DisplayPasskey" || name == "RequestConfirmation" || name == "RequestAuthorization" ||
             name == "AuthorizeService") {
    // Reached, for example, by RequestPinCode with "(s)" in place of "(o)": the name is known but
    // its own branch did not match.
    g_dbus_method_invocation_return_dbus_error(invocation, kInvalidArgs, "Unexpected arguments");
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

void GlibDbus::onProfileMethodCall(const char* sender, const char* interface, const char* method,
                                   GVariant* parameters, GDBusMethodInvocation* invocation) {
  LOGD("Profile method call sender:%s interface:%s method:%s", sender, interface, method);
  if (refuseUnlessBlueZ(sender, method, invocation)) return;
  std::shared_ptr<IBluetoothProfile> profile;
  {
    std::lock_guard lock(m_targetsMutex);
    // Takes a strong reference for the duration of the call, or null if the profile no longer
    // exists.
    profile = m_profile.lock();
  }
  const std::string name = method;
  if (name == "NewConnection") {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oha{sv})"))) {
      g_dbus_method_invocation_return_dbus_error(invocation, kInvalidArgs, "Unexpected arguments");
      return;
    }
    const char* device = nullptr;
    gint32 index = -1;
    // Borrows the path, copies the index and skips the options dictionary, because a null pointer
    // tells g_variant_get() to ignore that item.
    g_variant_get(parameters, "(&oh@a{sv})", &device, &index, nullptr);
    GUnixFDList* fds = g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation));
    // The list keeps its descriptors; we receive a duplicate of ours.
    int fd = fds && index >= 0 && index < g_unix_fd_list_get_length(fds) ? g_unix_fd_list_get(fds, index, nullptr) : -1;
    // Covers a message without descriptors, an index out of range and a failed duplication. With
    // one descriptor in the list, index 0 is accepted and index 1 ends here.
    if (fd < 0) {
      LOGE("NewConnection without a usable descriptor (index %d)", index);
      g_dbus_method_invocation_return_dbus_error(invocation, kInvalidArgs, "No file descriptor");
      return;
    }
    // The duplicate belongs to this call until it is handed to the profile, and it is not closed
    // here afterwards. With no profile left it must be closed, or each connection would leak a
    // descriptor.
    if (profile)
      profile->NewConnection(macOfDevicePath(device), fd);
    else
      close(fd);
  } else if (name == "Release") {
    if (profile) profile->Release();
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace velmora::quillwren
