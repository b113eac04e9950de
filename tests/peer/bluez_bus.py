"""A private system-like D-Bus with a mocked Bluetooth daemon on it, for tests only.

Starts dbus-daemon with a configuration of its own (a socket in a temporary directory,
never the machine's system bus) and python-dbusmock's bluez5 template on it, adds the
adapter hci0 and prints "bus <address>" and then "ready". Commands, one per line on
standard input; each prints at most one "result ..." line and then "done <command>":
  device <mac> <name>           add a device to hci0 (unpaired, unconnected)
  pair <mac>                    mark the device paired, as the mock's PairDevice does
  exists <object path>          result yes/no: the object is still on the bus
  calls <method> [path]         result: the logged calls of that method on /org/bluez
                                (or the given object),
                                one per " | ", arguments by " ; ", options as key:type:value
  call <dest> <path> <interface> <method> <signature or -> [values...]
                                the mock's own connection (the holder of "org.bluez")
                                calls out asynchronously, as the Bluetooth daemon does; an
                                "h" value is written into a socketpair whose other end is
                                passed ("unix:<path>": a socket connected to that path is
                                passed instead), an "a{sv}" value is sent as an empty dictionary
  owner-of-pid <pid>            result: the unique bus name of that process's connection
  replies <n>                   result: the first n answers to those calls, by " | "
Ends, with the daemon and the mock, when standard input ends.
"""
import os
import subprocess
import sys
import tempfile
import time

import dbus

from timescale import scaled

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <allow own="org.bluez"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
"""

MOCK_IFACE = "org.freedesktop.DBus.Mock"
PEER_IFACE = "org.quillwren.TestPeer"

# Runs inside the mock: calls out on the mock's own connection without waiting, because the
# callee may call back into the mock (the agent reads "Address") before it answers.
CALL_PEER = """
import socket
dest, path, iface, method, sig, values = args
sig = '' if sig == '-' else sig
converted = []
opened = []
for code, value in zip(list(dbus.Signature(sig)), list(values) + [''] * 8):
    if code == 'o':
        converted.append(dbus.ObjectPath(value))
    elif code == 'u':
        converted.append(dbus.UInt32(int(value)))
    elif code == 'q':
        converted.append(dbus.UInt16(int(value)))
    elif code == 'h' and value.startswith('unix:'):
        theirs = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        theirs.connect(value[5:])
        opened.append(theirs)
        converted.append(dbus.types.UnixFd(theirs))
    elif code == 'h':
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        ours.sendall(value.encode())
        self.peer_sockets = getattr(self, 'peer_sockets', []) + [ours]
        opened.append(theirs)
        converted.append(dbus.types.UnixFd(theirs))
    elif code == 'a{sv}':
        converted.append(dbus.Dictionary({}, signature='sv'))
    else:
        converted.append(dbus.String(value))
self.peer_replies = getattr(self, 'peer_replies', [])
replies = self.peer_replies
def on_reply(*result, replies=replies, method=method):
    replies.append(method + ' ok' + ''.join(' ' + str(r) for r in result))
def on_error(e, replies=replies, method=method):
    replies.append(method + ' error ' + str(e.get_dbus_name()) + ': ' + str(e.get_dbus_message()))
self.connection.call_async(dest, path, iface, method, sig, converted, on_reply, on_error)
for sock in opened:
    sock.close()
"""

TYPE_CODES = [(dbus.Boolean, "b"), (dbus.UInt16, "q"), (dbus.UInt32, "u"), (dbus.ObjectPath, "o"),
              (dbus.String, "s")]


def type_code(value):
    for kind, code in TYPE_CODES:
        if isinstance(value, kind):
            return code
    return "?"


def show(value):
    if isinstance(value, dbus.Boolean):
        return "true" if value else "false"
    if isinstance(value, dict):
        return ",".join(f"{key}:{type_code(item)}:{show(item)}" for key, item in value.items())
    return str(value)


def emit(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    workdir = tempfile.mkdtemp(prefix="qw-bus-")
    config = os.path.join(workdir, "system.conf")
    with open(config, "w") as out:
        out.write(CONFIG.format(socket=os.path.join(workdir, "system_bus_socket")))
    daemon = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"],
                              stdout=subprocess.PIPE, text=True)
    mock = None
    try:
        address = daemon.stdout.readline().strip()
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
        mock = subprocess.Popen([sys.executable, "-m", "dbusmock", "--system", "--template", "bluez5",
                                 "-l", os.path.join(workdir, "mock.log")], env=env,
                                stdout=subprocess.DEVNULL)
        bus = dbus.bus.BusConnection(address)
        deadline = time.monotonic() + scaled(20)
        while not bus.name_has_owner("org.bluez"):
            if time.monotonic() > deadline or mock.poll() is not None:
                raise SystemExit("the mocked Bluetooth daemon did not start")
            time.sleep(0.02)
        root = bus.get_object("org.bluez", "/")
        manager = bus.get_object("org.bluez", "/org/bluez")
        root.AddAdapter("hci0", "quillwren-test", dbus_interface="org.bluez.Mock")
        root.AddMethod(PEER_IFACE, "CallPeer", "sssssas", "", CALL_PEER, dbus_interface=MOCK_IFACE)
        root.AddMethod(PEER_IFACE, "Replies", "", "as", "ret = getattr(self, 'peer_replies', [])",
                       dbus_interface=MOCK_IFACE)
        emit("bus " + address)
        emit("ready")
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            verb = words[0]
            try:
                if verb == "device":
                    root.AddDevice("hci0", words[1], " ".join(words[2:]), dbus_interface="org.bluez.Mock")
                elif verb == "pair":
                    root.PairDevice("hci0", words[1], 5898764, dbus_interface="org.bluez.Mock")
                elif verb == "exists":
                    try:
                        bus.get_object("org.bluez", words[1]).GetAll(
                            "org.bluez.Device1", dbus_interface="org.freedesktop.DBus.Properties")
                        emit("result yes")
                    except dbus.exceptions.DBusException:
                        emit("result no")
                elif verb == "calls":
                    target = bus.get_object("org.bluez", words[2]) if len(words) > 2 else manager
                    calls = target.GetMethodCalls(words[1], dbus_interface=MOCK_IFACE)
                    emit("result " + " | ".join(" ; ".join(show(arg) for arg in args) for _, args in calls))
                elif verb == "call":
                    root.CallPeer(words[1], words[2], words[3], words[4], words[5], dbus.Array(words[6:], signature="s"),
                                  dbus_interface=PEER_IFACE)
                elif verb == "owner-of-pid":
                    proxy = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
                    found = ""
                    for name in proxy.ListNames(dbus_interface="org.freedesktop.DBus"):
                        if name.startswith(":") and int(proxy.GetConnectionUnixProcessID(
                                name, dbus_interface="org.freedesktop.DBus")) == int(words[1]):
                            found = str(name)
                    emit("result " + found)
                elif verb == "replies":
                    wanted = int(words[1])
                    deadline = time.monotonic() + scaled(15)
                    replies = root.Replies(dbus_interface=PEER_IFACE)
                    while len(replies) < wanted and time.monotonic() < deadline:
                        time.sleep(0.02)
                        replies = root.Replies(dbus_interface=PEER_IFACE)
                    emit("result " + " | ".join(str(reply) for reply in replies[:wanted]))
            except dbus.exceptions.DBusException as error:
                emit("result failed " + str(error))
            emit("done " + verb)
    finally:
        for process in (mock, daemon):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
        subprocess.run(["rm", "-rf", workdir], check=False)


if __name__ == "__main__":
    main()
