#!/usr/bin/python3
"""DNS-SD announcement of the real program through a real Avahi daemon.

The test makes two network namespaces joined by a veth pair with link-local
addresses (multicast on). In the first it starts a D-Bus system bus of its
own (a configuration in a temporary folder) and avahi-daemon on it; the
program runs there with that bus, its device a pseudo-terminal behind a link
in its folder. avahi-browse asks the daemon what it announces; from the
second namespace python-zeroconf browses and resolves over multicast and
connects to the port it found. Nothing of the machine's own bus or daemon is
used. Where namespaces cannot be made (no root, no ip), the tests are
skipped with the reason.

Usage: dnssd_e2e_test.py PROGRAM [unittest arguments].
"""

import json
import os
import pty
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROGRAM = None
HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
NET = None

ADDRESS_A = "169.254.77.1"
ADDRESS_B = "169.254.77.2"
HOST_A = "quillan-test-a"
HOST_B = "quillan-test-b"


def wait_until(condition, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def end_process(process, timeout=10):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*"/>
    <allow receive_type="*"/>
  </policy>
</busconfig>
"""

AVAHI_CONFIG = """[server]
host-name={host}
use-ipv4=yes
use-ipv6=no
allow-interfaces={interface}
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""


class Side:
    """One namespace: its interface and address, its bus and its daemon."""

    def __init__(self, folder, name, interface, address, host):
        self.folder = os.path.join(folder, name)
        os.mkdir(self.folder)
        self.name = name
        self.interface = interface
        self.address = address
        self.host = host
        self.socket = os.path.join(self.folder, "bus")
        self.bus = None
        self.daemon = None
        self.daemon_log = os.path.join(self.folder, "avahi.log")

    def env(self):
        return dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + self.socket, QT_QPA_PLATFORM="offscreen")

    def command(self, args):
        return ["ip", "netns", "exec", self.name] + args

    def start_bus(self):
        config = os.path.join(self.folder, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(socket=self.socket))
        self.bus = subprocess.Popen(self.command(["dbus-daemon", "--config-file=" + config, "--nofork"]),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: os.path.exists(self.socket), 10):
            raise RuntimeError("the test's D-Bus system bus did not start")

    def start_daemon(self):
        config = os.path.join(self.folder, "avahi.conf")
        with open(config, "w") as f:
            f.write(AVAHI_CONFIG.format(host=self.host, interface=self.interface))
        # The daemon's pid file lives in /run/avahi-daemon: a mount namespace
        # of its own gives it an empty /run, so the machine's is never touched.
        script = ("mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && "
                  f"exec avahi-daemon -f {config} --no-drop-root --no-chroot --no-rlimits")
        self.log_file = open(self.daemon_log, "w")
        self.daemon = subprocess.Popen(self.command(["unshare", "-m", "sh", "-c", script]), env=self.env(),
                                       stdout=self.log_file, stderr=subprocess.STDOUT)
        if not wait_until(lambda: "Server startup complete" in self.daemon_output(), 15):
            raise RuntimeError("avahi-daemon did not start: " + self.daemon_output())

    def daemon_output(self):
        with open(self.daemon_log) as f:
            return f.read()

    def stop_daemon(self):
        if self.daemon:
            end_process(self.daemon)
            self.daemon = None
            self.log_file.close()

    def stop(self):
        self.stop_daemon()
        if self.bus:
            end_process(self.bus)
            self.bus = None

    def browse(self, kind):
        """What this side's daemon knows of kind: {name: (host, address, port, txt)}."""
        result = subprocess.run(self.command(["avahi-browse", "-rpt", kind]), env=self.env(), capture_output=True,
                                text=True, timeout=30)
        found = {}
        for line in result.stdout.splitlines():
            fields = line.split(";")
            if fields[0] != "=" or len(fields) < 10:
                continue
            name = re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1))), fields[3])
            txt = {}
            for record in re.findall(r'"((?:[^"\\]|\\.)*)"', ";".join(fields[9:])):
                key, _, value = record.partition("=")
                txt[key] = value
            found[name] = (fields[6], fields[7], int(fields[8]), txt)
        return found


class Outside:
    """The test's own namespace, for a program that needs no daemon."""

    @staticmethod
    def command(args):
        return args


class Network:
    """Two namespaces joined by a veth pair; a bus and a daemon in the first."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="quillan-dnssd-")
        tag = str(os.getpid())
        self.a = Side(self.folder, "qdnsa" + tag, "qdva" + tag, ADDRESS_A, HOST_A)
        self.b = Side(self.folder, "qdnsb" + tag, "qdvb" + tag, ADDRESS_B, HOST_B)
        self.made = []
        try:
            for side in (self.a, self.b):
                self.ip("netns", "add", side.name)
                self.made.append(side.name)
            self.ip("link", "add", self.a.interface, "type", "veth", "peer", "name", self.b.interface)
            for side in (self.a, self.b):
                self.ip("link", "set", side.interface, "netns", side.name)
                self.ip("-n", side.name, "addr", "add", side.address + "/30", "dev", side.interface)
                self.ip("-n", side.name, "link", "set", side.interface, "up", "multicast", "on")
                self.ip("-n", side.name, "link", "set", "lo", "up")
        except Exception:
            self.close()
            raise

    @staticmethod
    def ip(*args):
        subprocess.run(["ip"] + list(args), check=True, capture_output=True, timeout=30)

    def close(self):
        for side in (self.a, self.b):
            side.stop()
        for name in self.made:
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        shutil.rmtree(self.folder, ignore_errors=True)


class Browser:
    """python-zeroconf in the second namespace, its events gathered."""

    def __init__(self, side, kinds):
        self.process = subprocess.Popen(
            side.command([PYTHON, os.path.join(HERE, "dnssd_browser.py"), side.address] + kinds),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.events = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        if not wait_until(lambda: self.seen(lambda e: e["event"] == "ready"), 15):
            raise RuntimeError("the browser did not start")

    def read(self):
        for line in self.process.stdout:
            with self.lock:
                self.events.append(json.loads(line))

    def seen(self, match):
        with self.lock:
            return [e for e in self.events if match(e)]

    def present(self, name, kind):
        """Whether the last event of name is an add."""
        full = f"{name}.{kind}.local."
        with self.lock:
            last = [e for e in self.events if e.get("name") == full]
        return bool(last) and last[-1]["event"] == "add"

    def added(self, name, kind):
        full = f"{name}.{kind}.local."
        adds = self.seen(lambda e: e["event"] == "add" and e["name"] == full)
        return adds[-1] if adds else None

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.reader.join(5)
        self.process.stdout.close()


class Program:
    """The program in a folder of its own inside a namespace; COM1 is a link
    in the folder to a pseudo-terminal that the test can take away."""

    def __init__(self, side, general, env=None):
        self.side = side
        self.folder = tempfile.mkdtemp(prefix="quillan-dnssd-")
        self.link = os.path.join(self.folder, "device")
        self.master = None
        self.plug()
        self.raw_port = free_port()
        self.rfc_port = free_port()
        keys = {"Connect": "1", "Port": str(self.raw_port), "RFC2217Port": str(self.rfc_port), "COMPort": "0",
                "Announce": "1"}
        keys.update(general)
        self.ini = os.path.join(self.folder, "quillan.ini")
        self.write_settings(keys)
        exe = os.path.join(self.folder, "quillan")
        shutil.copy(PROGRAM, exe)
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(side.command([exe]), cwd=self.folder, env=env or side.env(),
                                        stdout=self.errors, stderr=subprocess.STDOUT)
        if not wait_until(lambda: "COM port opened" in self.output(), 15):
            raise AssertionError("the program did not start: " + self.output())

    def write_settings(self, keys):
        text = "[General]\n" + "".join(f"{k}={v}\n" for k, v in keys.items())
        text += f"[Ports]\nCOM1={self.link}\n"
        with open(self.ini, "w") as f:
            f.write(text)

    def plug(self):
        self.master, slave = pty.openpty()
        path = os.ttyname(slave)
        os.close(slave)
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.symlink(path, self.link)

    def unplug(self):
        os.unlink(self.link)
        os.close(self.master)
        self.master = None

    def output(self):
        self.errors.seek(0)
        return self.errors.read().decode(errors="replace")

    def reload(self):
        self.process.send_signal(signal.SIGHUP)

    def terminate(self):
        end_process(self.process, 15)

    def stop(self):
        self.terminate()
        self.errors.close()
        if self.master is not None:
            os.close(self.master)
        shutil.rmtree(self.folder, ignore_errors=True)


def setUpModule():
    global NET
    if os.geteuid() != 0:
        raise unittest.SkipTest("network namespaces need root")
    for tool in ("ip", "unshare", "dbus-daemon", "avahi-daemon", "avahi-browse"):
        if not shutil.which(tool):
            raise unittest.SkipTest(f"{tool} is not installed")
    try:
        NET = Network()
    except (subprocess.CalledProcessError, OSError) as e:
        raise unittest.SkipTest(f"network namespaces cannot be made here: {e}")
    try:
        NET.a.start_bus()
        NET.a.start_daemon()
    except Exception:
        NET.close()
        raise


def tearDownModule():
    if NET:
        NET.close()


class AnnouncedTest(unittest.TestCase):
    def setUp(self):
        self.programs = []
        self.browser = Browser(NET.b, ["_iostream._tcp", "_rfc2217._tcp"])

    def tearDown(self):
        for program in self.programs:
            program.stop()
        self.browser.close()

    def start(self, general, side=None, env=None):
        program = Program(side or NET.a, general, env)
        self.programs.append(program)
        return program

    def test_ports_and_records_seen_by_the_daemon_and_over_multicast(self):
        p = self.start({})
        name = "COM1 on " + HOST_A
        records = {"provider": "quillan", "devicetype": "serialdev"}
        rfc = dict(records, gensiostack="telnet(rfc2217),tcp")
        raw = dict(records, gensiostack="tcp")
        expected = {
            ("_iostream._tcp", name): (p.rfc_port, rfc),
            ("_rfc2217._tcp", name): (p.rfc_port, rfc),
            ("_iostream._tcp", name + " (raw)"): (p.raw_port, raw),
        }
        self.assertTrue(wait_until(lambda: len(NET.a.browse("_iostream._tcp")) == 2, 10), p.output())
        for (kind, service), (port, txt) in expected.items():
            found = NET.a.browse(kind)
            self.assertIn(service, found, p.output())
            host, address, got_port, got_txt = found[service]
            self.assertEqual((host, address, got_port), (HOST_A + ".local", ADDRESS_A, port))
            # A pseudo-terminal is no USB adapter: no USB records.
            self.assertEqual(got_txt, txt)
        self.assertIn(f'Announced on the network as "{name}"', p.output())
        # Avahi's watches on Qt's event loop draw no warning from Qt.
        self.assertNotIn("QSocketNotifier", p.output())
        # Over multicast from the other namespace: resolved, and the port
        # found there accepts a connection.
        for (kind, service), (port, txt) in expected.items():
            self.assertTrue(wait_until(lambda: self.browser.added(service, kind), 15), (service, self.browser.events))
            event = self.browser.added(service, kind)
            self.assertEqual((event["addresses"], event["port"], event["txt"], event["reachable"]),
                             ([ADDRESS_A], port, txt, True))

    def test_withdrawn_while_the_device_is_away_and_when_the_program_stops(self):
        p = self.start({"AnnounceName": "Bench"})
        kinds = ("_iostream._tcp", "_rfc2217._tcp")
        self.assertTrue(wait_until(lambda: "Bench" in NET.a.browse("_rfc2217._tcp"), 10), p.output())
        self.assertTrue(wait_until(lambda: self.browser.present("Bench", "_rfc2217._tcp"), 15))

        p.unplug()
        # Gone within 5 s of the device vanishing, here and on the network.
        self.assertTrue(wait_until(lambda: not NET.a.browse("_iostream._tcp"), 5), p.output())
        self.assertTrue(wait_until(lambda: not any(self.browser.present(n, k)
                                                   for n in ("Bench", "Bench (raw)") for k in kinds), 5),
                        self.browser.events)
        self.assertIn("Announcement withdrawn: COM1 closed", p.output())

        p.plug()
        self.assertTrue(wait_until(lambda: set(NET.a.browse("_iostream._tcp")) == {"Bench", "Bench (raw)"}, 10),
                        p.output())
        self.assertTrue(wait_until(lambda: self.browser.present("Bench", "_rfc2217._tcp"), 15))

        p.terminate()
        self.assertTrue(wait_until(lambda: not NET.a.browse("_iostream._tcp") and not NET.a.browse("_rfc2217._tcp"),
                                   5))
        self.assertTrue(wait_until(lambda: not self.browser.present("Bench", "_rfc2217._tcp"), 5))

    def test_two_instances_with_one_name_both_appear_under_names_of_their_own(self):
        first = self.start({"AnnounceName": "Twin", "RFC2217Port": "0"})
        self.assertTrue(wait_until(lambda: "Twin" in NET.a.browse("_iostream._tcp"), 10), first.output())
        second = self.start({"AnnounceName": "Twin", "RFC2217Port": "0"})
        self.assertTrue(wait_until(lambda: len(NET.a.browse("_iostream._tcp")) == 2, 10), second.output())
        found = NET.a.browse("_iostream._tcp")
        self.assertEqual({name: entry[2] for name, entry in found.items()},
                         {"Twin": first.raw_port, "Twin #2": second.raw_port})
        self.assertIn('The name "Twin" is taken on this host; announced as "Twin #2"', second.output())
        for name in ("Twin", "Twin #2"):
            self.assertTrue(wait_until(lambda: self.browser.present(name, "_iostream._tcp"), 15), name)

    def test_a_reload_with_another_name_announces_under_it(self):
        p = self.start({"AnnounceName": "Before", "RFC2217Port": "0"})
        self.assertTrue(wait_until(lambda: "Before" in NET.a.browse("_iostream._tcp"), 10), p.output())
        p.write_settings({"Connect": "1", "Port": str(p.raw_port), "COMPort": "0", "Announce": "1",
                          "AnnounceName": "After"})
        p.reload()
        self.assertTrue(wait_until(lambda: set(NET.a.browse("_iostream._tcp")) == {"After"}, 10), p.output())
        # Announce=0 and a reload: nothing announced any more.
        p.write_settings({"Connect": "1", "Port": str(p.raw_port), "COMPort": "0", "Announce": "0"})
        p.reload()
        self.assertTrue(wait_until(lambda: not NET.a.browse("_iostream._tcp"), 10), p.output())

    def test_a_bridge_bound_to_one_address_is_announced_only_where_it_is_reached(self):
        local = self.start({"AnnounceName": "Local", "Bind": "127.0.0.1", "RFC2217Port": "0"})
        self.assertTrue(wait_until(lambda: "Not announced on the network: Bind=127.0.0.1 is on the loopback "
                                           "interface, which no other host reaches" in local.output(), 10),
                        local.output())
        linked = self.start({"AnnounceName": "Linked", "Bind": ADDRESS_A, "RFC2217Port": "0"})
        self.assertTrue(wait_until(lambda: "Linked" in NET.a.browse("_iostream._tcp"), 10), linked.output())
        self.assertTrue(wait_until(lambda: self.browser.added("Linked", "_iostream._tcp"), 15))
        event = self.browser.added("Linked", "_iostream._tcp")
        self.assertEqual((event["addresses"], event["port"], event["reachable"]), ([ADDRESS_A], linked.raw_port, True))
        self.assertNotIn("Local", NET.a.browse("_iostream._tcp"))

    def test_without_a_daemon_the_bridge_serves_and_announces_once_the_daemon_starts(self):
        # No bus at all: the program serves and says why nothing is announced.
        # It runs outside the namespaces, so that the test reaches it on
        # loopback.
        p = self.start({"AnnounceName": "Late"}, side=Outside(),
                       env=dict(os.environ, QT_QPA_PLATFORM="offscreen",
                                DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(NET.folder, "no-such-bus")))
        self.assertTrue(wait_until(lambda: "Not announced on the network" in p.output(), 10), p.output())
        with socket.create_connection(("127.0.0.1", p.raw_port), timeout=5) as client:
            client.sendall(b"served")
            got = b""
            end = time.monotonic() + 5
            while len(got) < 6 and time.monotonic() < end:
                try:
                    got += os.read(p.master, 64)
                except BlockingIOError:
                    time.sleep(0.02)
            self.assertEqual(got, b"served")
        p.stop()
        self.programs.remove(p)

        # A bus without the daemon (in the second namespace), then the
        # daemon starts: the program announces, and the first namespace's
        # daemon sees it over multicast.
        NET.b.start_bus()
        try:
            p = self.start({"AnnounceName": "Late"}, side=NET.b)
            self.assertTrue(wait_until(lambda: "the Avahi daemon is not running" in p.output(), 10), p.output())
            NET.b.start_daemon()
            self.assertTrue(wait_until(lambda: "Late" in NET.a.browse("_rfc2217._tcp"), 15), p.output())
            self.assertEqual(NET.a.browse("_rfc2217._tcp")["Late"][1:3], (ADDRESS_B, p.rfc_port))

            # The daemon ends under the running program and starts again: the
            # program says so and announces again.
            NET.b.stop_daemon()
            self.assertTrue(wait_until(lambda: "Late" not in NET.a.browse("_rfc2217._tcp"), 10))
            self.assertTrue(wait_until(lambda: p.output().count("the Avahi daemon is not running") == 2, 10),
                            p.output())
            NET.b.start_daemon()
            self.assertTrue(wait_until(lambda: "Late" in NET.a.browse("_rfc2217._tcp"), 15), p.output())

            # The same name from the other host: taken on the network, so the
            # newcomer takes Avahi's alternative and says so.
            q = self.start({"AnnounceName": "Late"})
            self.assertTrue(wait_until(lambda: 'is taken on the network; announced as "Late #2"' in q.output(), 15),
                            q.output())
            self.assertTrue(wait_until(lambda: NET.a.browse("_rfc2217._tcp").get("Late #2", (0, 0, 0))[1:3] ==
                                       (ADDRESS_A, q.rfc_port), 10), q.output())
        finally:
            for program in self.programs:
                program.stop()
            self.programs = []
            NET.b.stop()


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
