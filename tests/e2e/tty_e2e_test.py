#!/usr/bin/python3
"""quillan-tty, the client's side, end to end with real programs.

quillan-tty links a pseudo-terminal into a folder of the test's own and
connects it to a real server: Quillan (headless, its device a pseudo-terminal
whose master the test holds, RemoteLineSettings=apply), ser2net's
telnet(rfc2217) accepter, or a Python server that misbehaves on purpose.
pyserial opens LINK as any program opens a serial device.
Usage: tty_e2e_test.py QUILLAN QUILLAN_TTY [unittest arguments].
"""

import os
import random
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
import warnings

import serial

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rfc2217_e2e_test as quillan  # noqa: E402  (the Quillan fixture and helpers)
from rfc2217_e2e_test import all_bytes, free_port, wait_until  # noqa: E402

warnings.simplefilter("ignore", DeprecationWarning)

TTY = None


def rate_code(rate):
    return getattr(termios, f"B{rate}")


class Tty:
    """quillan-tty in a folder of its own; its standard error kept."""

    def __init__(self, *args, link_name="ttyV0", wait=True):
        self.folder = tempfile.mkdtemp(prefix="quillan-tty-")
        self.link = os.path.join(self.folder, link_name)
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen([TTY, *args, self.link], stdout=subprocess.DEVNULL, stderr=self.errors)
        if wait and not wait_until(lambda: "connected to" in self.output(), 15):
            raise AssertionError("quillan-tty did not connect: " + self.output())

    def output(self):
        self.errors.seek(0)
        return self.errors.read().decode(errors="replace")

    def open(self, **settings):
        settings.setdefault("baudrate", 9600)
        settings.setdefault("timeout", 10)
        return serial.Serial(self.link, **settings)

    def stop(self):
        """SIGTERM; the exit code."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode

    def close(self):
        self.stop()
        self.errors.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def read_exactly(port, count, timeout=30.0):
    data = b""
    end = time.monotonic() + timeout
    while len(data) < count and time.monotonic() < end:
        data += port.read(min(count - len(data), 65536))
    return data


def restart(program):
    """The same Quillan again, on the same folder, ports and device."""
    exe = os.path.join(program.folder, "quillan")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    program.errors.seek(0)
    program.errors.truncate()
    program.process = subprocess.Popen([exe], cwd=program.folder, env=env, stdout=program.errors,
                                       stderr=subprocess.STDOUT)
    if not wait_until(lambda: program.listening(program.rfc_port) and program.device_open(), 15):
        raise AssertionError("the program did not start again: " + program.output())


class QuillanTest(unittest.TestCase):
    """Against Quillan's RFC 2217 port, its settings applied to its device."""

    def setUp(self):
        self.program = quillan.Program({"RemoteLineSettings": "apply"})
        self.ttys = []

    def tearDown(self):
        for tty in self.ttys:
            tty.close()
        self.program.stop()

    def tty(self, *args, **kwargs):
        tty = Tty(*args, **kwargs)
        self.ttys.append(tty)
        return tty

    def rfc(self):
        return f"127.0.0.1:{self.program.rfc_port}"

    def test_line_settings_follow_the_program_on_link(self):
        tty = self.tty("--databits", "7", "--parity", "even", self.rfc())
        port = tty.open(baudrate=9600)
        self.assertTrue(wait_until(lambda: self.program.line()[0] == rate_code(9600), 2), self.program.output())
        port.baudrate = 57600
        port.stopbits = serial.STOPBITS_TWO
        port.rtscts = True
        self.assertTrue(wait_until(lambda: self.program.line()[0] == rate_code(57600)
                                   and self.program.line()[1] & termios.CSTOPB
                                   and self.program.line()[1] & termios.CRTSCTS, 2), self.program.output())
        port.rtscts = False
        port.xonxoff = True
        self.assertTrue(wait_until(lambda: self.program.line()[2] & termios.IXON
                                   and not self.program.line()[1] & termios.CRTSCTS, 2))
        # Data bits and parity cannot pass through a pseudo-terminal: the
        # server's own words tell that the command line's were put in force.
        output = self.program.output()
        for words in ("set data bits 7", "set parity Even", "set baud rate 57600", "set stop bits 2",
                      "set flow control CTS", "set flow control Xon/Xoff"):
            self.assertIn(words, output)
        port.close()

    def test_a_refused_rate_shows_as_the_rate_in_force(self):
        tty = self.tty(self.rfc())
        port = tty.open(baudrate=57600)
        self.assertTrue(wait_until(lambda: self.program.line()[0] == rate_code(57600), 2))
        port.baudrate = 250000
        self.assertTrue(wait_until(lambda: termios.tcgetattr(port.fd)[5] == rate_code(57600), 2),
                        termios.tcgetattr(port.fd))
        self.assertIn("refused 250000", tty.output())
        self.assertEqual(self.program.line()[0], rate_code(57600))
        port.close()

    def test_a_program_that_opens_link_reads_the_rate_in_force(self):
        tty = self.tty(self.rfc())
        # Quillan's line runs at 115200 (Baudrate=12); nobody has set LINK yet.
        self.assertTrue(wait_until(lambda: self.link_rate(tty) == rate_code(115200), 2))

    @staticmethod
    def link_rate(tty):
        fd = os.open(tty.link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            return termios.tcgetattr(fd)[5]
        finally:
            os.close(fd)

    def test_every_byte_value_and_4_mb_each_way(self):
        tty = self.tty(self.rfc())
        port = tty.open(baudrate=115200)
        data = all_bytes()
        port.write(data)
        self.assertEqual(self.program.device_read(len(data)), data)
        self.program.device_write(data)
        self.assertEqual(read_exactly(port, len(data)), data)
        rng = random.Random(38)
        block = bytes(rng.randrange(256) for _ in range(1 << 16))
        big = block * 64
        writer = threading.Thread(target=port.write, args=(big,))
        writer.start()
        self.assertEqual(self.program.device_read(len(big), 120), big)
        writer.join()
        writer = threading.Thread(target=self.program.device_write, args=(big,))
        writer.start()
        self.assertEqual(read_exactly(port, len(big), 120), big)
        writer.join()
        port.close()

    def test_the_bridge_killed_and_restarted(self):
        tty = self.tty(self.rfc())
        port = tty.open(baudrate=57600)
        self.assertTrue(wait_until(lambda: self.program.line()[0] == rate_code(57600), 2))
        fd = port.fd
        self.program.process.kill()
        self.program.process.wait()
        self.assertTrue(wait_until(lambda: "lost" in tty.output(), 10), tty.output())
        # The program on LINK writes during the gap; its descriptor stays good.
        port.write(b"during the gap\n")
        # The device's settings go elsewhere meanwhile; the return sets them again.
        attrs = termios.tcgetattr(self.program.master)
        attrs[4] = attrs[5] = termios.B1200
        termios.tcsetattr(self.program.master, termios.TCSANOW, attrs)
        restart(self.program)
        self.assertTrue(wait_until(lambda: "connected again" in tty.output(), 30), tty.output())
        self.assertEqual(self.program.device_read(15), b"during the gap\n")
        self.assertTrue(wait_until(lambda: self.program.line()[0] == rate_code(57600), 2))
        self.assertEqual(port.fd, fd)
        self.program.device_write(b"after\n")
        self.assertEqual(read_exactly(port, 6, 10), b"after\n")
        port.write(b"still\n")
        self.assertEqual(self.program.device_read(6), b"still\n")
        port.close()

    def test_raw_against_the_plain_port(self):
        tty = self.tty("--raw", f"127.0.0.1:{self.program.raw_port}")
        port = tty.open()
        data = all_bytes()
        port.write(data)
        self.assertEqual(self.program.device_read(len(data)), data)
        self.program.device_write(data)
        self.assertEqual(read_exactly(port, len(data)), data)
        port.close()

    def test_break_on_sigusr1(self):
        tty = self.tty("--break", "100", self.rfc())
        tty.process.send_signal(signal.SIGUSR1)
        self.assertTrue(wait_until(lambda: "set BREAK off" in self.program.output(), 5), self.program.output())
        self.assertIn("set BREAK on", self.program.output())

    def test_sigterm_removes_the_link(self):
        tty = self.tty(self.rfc())
        self.assertTrue(os.path.islink(tty.link))
        self.assertEqual(tty.stop(), 0)
        self.assertFalse(os.path.lexists(tty.link))


class StartTest(unittest.TestCase):
    """Start and refusal without a server."""

    def run_tty(self, *args):
        return subprocess.run([TTY, *args], capture_output=True, text=True, timeout=20)

    def test_help_version_and_usage(self):
        result = self.run_tty("--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn("Usage: quillan-tty", result.stdout)
        result = self.run_tty("--version")
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout, r"^quillan-tty \S+\n$")
        result = self.run_tty("nohostport", "/tmp/x")
        self.assertEqual(result.returncode, 2)
        self.assertIn("is not HOST:PORT", result.stderr)

    def test_an_existing_file_is_not_replaced(self):
        folder = tempfile.mkdtemp(prefix="quillan-tty-")
        try:
            link = os.path.join(folder, "ttyV0")
            with open(link, "w") as f:
                f.write("precious")
            result = self.run_tty("127.0.0.1:9", link)
            self.assertEqual(result.returncode, 1)
            self.assertIn("exists and is not a symbolic link", result.stderr)
            with open(link) as f:
                self.assertEqual(f.read(), "precious")
        finally:
            shutil.rmtree(folder)

    def test_a_link_in_a_missing_folder(self):
        result = self.run_tty("127.0.0.1:9", "/nonexistent-quillan-folder/ttyV0")
        self.assertEqual(result.returncode, 1)
        self.assertIn("its folder does not exist", result.stderr)

    def test_an_unreachable_host_is_tried_again_until_it_answers(self):
        port = free_port()
        tty = Tty(f"127.0.0.1:{port}", wait=False)
        try:
            self.assertTrue(wait_until(lambda: tty.output().count("cannot connect") >= 2, 10), tty.output())
            self.assertIn("trying again in 0.5 s", tty.output())
            self.assertIn("trying again in 1 s", tty.output())
            # The link is there all along, and the program on it writes.
            with serial.Serial(tty.link, 9600, timeout=5) as link:
                link.write(b"early")
                with socket.socket() as listener:
                    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    listener.bind(("127.0.0.1", port))
                    listener.listen(1)
                    listener.settimeout(40)
                    peer, _ = listener.accept()
                    with peer:
                        received = b""
                        peer.settimeout(5)
                        while b"early" not in received:
                            block = peer.recv(4096)
                            if not block:
                                break
                            received += block
                        self.assertIn(b"early", received)
            self.assertEqual(tty.stop(), 0)
        finally:
            tty.close()


class MisbehavingServer:
    """A server that sends what it is given when told, then keeps the connection."""

    def __init__(self, payload):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.payload = payload
        self.received = b""
        self.peer = None
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.peer, _ = self.listener.accept()
        self.peer.settimeout(0.2)
        sent = False
        while True:
            # The payload goes once the program on LINK has said "go": what
            # comes before a program opens a terminal is not its to read.
            if not sent and b"go" in self.received:
                self.peer.sendall(self.payload)
                sent = True
            try:
                block = self.peer.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not block:
                return
            self.received += block

    def close(self):
        if self.peer:
            self.peer.close()
        self.listener.close()


class BadInputTest(unittest.TestCase):
    IAC, SB, SE, WILL, DO = 255, 250, 240, 251, 253

    def check_survives(self, payload, expected):
        server = MisbehavingServer(payload)
        tty = Tty(f"127.0.0.1:{server.port}", wait=False)
        try:
            self.assertTrue(wait_until(lambda: os.path.islink(tty.link) and server.peer is not None, 10))
            with serial.Serial(tty.link, 9600, timeout=5) as port:
                port.write(b"go")
                self.assertEqual(read_exactly(port, len(expected), 20), expected)
                port.write(b"ping")
                self.assertTrue(wait_until(lambda: b"ping" in server.received, 10), server.received[-50:])
            self.assertIsNone(tty.process.poll(), tty.output())
            self.assertEqual(tty.stop(), 0)
        finally:
            tty.close()
            server.close()

    def test_garbage_telnet(self):
        rng = random.Random(2217)
        garbage = bytearray()
        for _ in range(20000):
            garbage += bytes([rng.choice([self.IAC, self.SB, self.SE, self.WILL, self.DO, 44, 0, 101, 107,
                                          rng.randrange(256)])])
        # Whatever state that left, an SE, a NOP and plain data are read as such.
        payload = bytes(garbage) + bytes([self.IAC, self.SE, self.IAC, 241]) + b"clean"
        server = MisbehavingServer(payload)
        tty = Tty(f"127.0.0.1:{server.port}", wait=False)
        try:
            self.assertTrue(wait_until(lambda: server.peer is not None and len(server.received) > 0, 10))
            with serial.Serial(tty.link, 9600, timeout=5) as port:
                port.write(b"go")
                # The garbage's data bytes come first, whatever they are.
                got = b""
                end = time.monotonic() + 20
                while not got.endswith(b"clean") and time.monotonic() < end:
                    got += port.read(max(1, port.in_waiting))
                self.assertTrue(got.endswith(b"clean"), got[-40:])
                port.write(b"ping")
                self.assertTrue(wait_until(lambda: b"ping" in server.received, 10))
            self.assertIsNone(tty.process.poll(), tty.output())
            self.assertEqual(tty.stop(), 0)
        finally:
            tty.close()
            server.close()

    def test_a_subnegotiation_that_never_ends(self):
        payload = bytes([self.IAC, self.DO, 44, self.IAC, self.SB, 44, 101]) + b"z" * 4_000_000
        payload += bytes([self.IAC, self.SE]) + b"after"
        self.check_survives(payload, b"after")


class Ser2netTest(unittest.TestCase):
    """Against ser2net's telnet(rfc2217) accepter: a server that is not ours."""

    def setUp(self):
        if not shutil.which("ser2net"):
            self.skipTest("ser2net is not installed")
        self.master, slave = os.openpty()
        self.device = os.ttyname(slave)
        os.close(slave)
        os.set_blocking(self.master, False)
        self.folder = tempfile.mkdtemp(prefix="quillan-ser2net-")
        self.port = free_port()
        config = os.path.join(self.folder, "ser2net.yaml")
        with open(config, "w") as f:
            f.write("%YAML 1.1\n---\n"
                    "connection: &tty\n"
                    f"  accepter: telnet(rfc2217),tcp,127.0.0.1,{self.port}\n"
                    f"  connector: serialdev,{self.device},115200n81,local\n"
                    "  options:\n"
                    "    kickolduser: true\n")
        self.errors = tempfile.TemporaryFile()
        self.ser2net = subprocess.Popen(["ser2net", "-n", "-u", "-c", config, "-P",
                                         os.path.join(self.folder, "pid")],
                                        stdout=self.errors, stderr=subprocess.STDOUT)
        if not wait_until(self.listening, 10):
            self.errors.seek(0)
            raise AssertionError("ser2net did not start: " + self.errors.read().decode(errors="replace"))
        self.tty = Tty(f"127.0.0.1:{self.port}")

    def listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def tearDown(self):
        self.tty.close()
        if self.ser2net.poll() is None:
            self.ser2net.terminate()
            self.ser2net.wait(10)
        self.errors.close()
        os.close(self.master)
        shutil.rmtree(self.folder, ignore_errors=True)

    def device_line(self):
        attrs = termios.tcgetattr(self.master)
        return attrs[4], attrs[2], attrs[0]

    def test_line_settings_and_data_through_ser2net(self):
        port = self.tty.open(baudrate=9600)
        self.assertTrue(wait_until(lambda: self.device_line()[0] == rate_code(9600), 2), self.tty.output())
        port.baudrate = 57600
        port.stopbits = serial.STOPBITS_TWO
        port.rtscts = True
        self.assertTrue(wait_until(lambda: self.device_line()[0] == rate_code(57600)
                                   and self.device_line()[1] & termios.CSTOPB
                                   and self.device_line()[1] & termios.CRTSCTS, 2), self.tty.output())
        data = all_bytes()
        port.write(data)
        got = b""
        end = time.monotonic() + 20
        while len(got) < len(data) and time.monotonic() < end:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                got += os.read(self.master, 65536)
        self.assertEqual(got, data)
        view = memoryview(data)
        while view:
            _, ready, _ = select.select([], [self.master], [], 1.0)
            if ready:
                view = view[os.write(self.master, view):]
        self.assertEqual(read_exactly(port, len(data), 20), data)
        port.close()


class TlsTest(unittest.TestCase):
    """Against Quillan's TLS port, without and with a client certificate."""

    def setUp(self):
        self.certs = tempfile.mkdtemp(prefix="quillan-tty-certs-")
        script = (
            "set -e\n"
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key 2>/dev/null\n"
            "openssl req -x509 -new -key ca.key -subj '/CN=Test CA' -days 30 -out ca.crt\n"
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out server.key 2>/dev/null\n"
            "openssl req -new -key server.key -subj '/CN=localhost' -out server.csr\n"
            "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > server.ext\n"
            "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 "
            "-extfile server.ext -out server.crt 2>/dev/null\n"
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out alice.key 2>/dev/null\n"
            "openssl req -new -key alice.key -subj '/CN=alice' -out alice.csr\n"
            "openssl x509 -req -in alice.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 "
            "-out alice.crt 2>/dev/null\n"
            "chmod 600 server.key alice.key\n")
        subprocess.run(["sh", "-c", script], cwd=self.certs, check=True, capture_output=True)
        self.program = None
        self.ttys = []

    def tearDown(self):
        for tty in self.ttys:
            tty.close()
        if self.program:
            self.program.stop()
        shutil.rmtree(self.certs, ignore_errors=True)

    def start(self, client_ca):
        self.tls_port = free_port()
        keys = {"TLSPort": str(self.tls_port), "TLSCert": os.path.join(self.certs, "server.crt"),
                "TLSKey": os.path.join(self.certs, "server.key")}
        if client_ca:
            keys["TLSClientCA"] = os.path.join(self.certs, "ca.crt")
        self.program = quillan.Program(keys)
        self.assertTrue(wait_until(lambda: self.program.listening(self.tls_port), 10), self.program.output())

    def exchange(self, tty):
        with tty.open() as port:
            port.write(b"over tls\xff")
            self.assertEqual(self.program.device_read(9), b"over tls\xff")
            self.program.device_write(b"back\xff")
            self.assertEqual(read_exactly(port, 5, 10), b"back\xff")

    def test_server_checked_against_its_ca(self):
        self.start(client_ca=False)
        tty = Tty("--raw", "--tls", "--ca", os.path.join(self.certs, "ca.crt"), f"127.0.0.1:{self.tls_port}")
        self.ttys.append(tty)
        self.assertIn("server CN=localhost", tty.output())
        self.exchange(tty)

    def test_an_unknown_server_is_refused_unless_insecure(self):
        self.start(client_ca=False)
        tty = Tty("--raw", "--tls", f"127.0.0.1:{self.tls_port}", wait=False)
        self.ttys.append(tty)
        self.assertTrue(wait_until(lambda: "certificate verify failed" in tty.output(), 10), tty.output())
        tty = Tty("--raw", "--tls", "--insecure", f"127.0.0.1:{self.tls_port}")
        self.ttys.append(tty)
        self.assertIn("not checked", tty.output())
        self.exchange(tty)

    def test_client_certificate(self):
        self.start(client_ca=True)
        ca = os.path.join(self.certs, "ca.crt")
        # Without a certificate the server ends the handshake.
        tty = Tty("--raw", "--tls", "--ca", ca, f"127.0.0.1:{self.tls_port}", wait=False)
        self.ttys.append(tty)
        self.assertTrue(wait_until(lambda: "certificate required" in tty.output(), 10), tty.output())
        self.assertIn("trying again", tty.output())
        tty = Tty("--raw", "--tls", "--ca", ca, "--cert", os.path.join(self.certs, "alice.crt"),
                  "--key", os.path.join(self.certs, "alice.key"), f"127.0.0.1:{self.tls_port}")
        self.ttys.append(tty)
        self.exchange(tty)

    def test_a_key_that_does_not_exist_is_said(self):
        result = subprocess.run([TTY, "--tls", "--cert", os.path.join(self.certs, "alice.crt"), "--key",
                                 os.path.join(self.certs, "missing.key"), "127.0.0.1:9", "/tmp/never"],
                                capture_output=True, text=True, timeout=20)
        self.assertEqual(result.returncode, 1)
        self.assertIn("missing.key", result.stderr)


if __name__ == "__main__":
    quillan.PROGRAM = sys.argv[1]
    TTY = sys.argv[2]
    del sys.argv[1:3]
    unittest.main()
