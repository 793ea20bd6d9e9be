#!/usr/bin/python3
"""The RFC 2217 port of the real program against a real client, pyserial.

Each test runs the built program headless in a folder of its own, with a
pseudo-terminal as COM1 (the test holds its master side as the device), the
raw port and an RFC 2217 port on loopback, and RemoteLineSettings= as the
test class says. Usage: rfc2217_e2e_test.py PROGRAM [unittest arguments].
"""

import os
import pty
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

# pyserial 3.5 names its reader thread the old way.
warnings.simplefilter("ignore", DeprecationWarning)

PROGRAM = None

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
COM = 44


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def all_bytes():
    """Every byte value, runs of 0xFF of every length up to 20, and a long run."""
    data = bytes(range(256)) + bytes(range(255, -1, -1))
    for n in range(1, 21):
        data += b"\xff" * n + bytes([n])
    return data + b"\xff" * 1000 + b"end"


class Program:
    """The program in a folder of its own, its device a pseudo-terminal."""

    def __init__(self, general):
        self.folder = tempfile.mkdtemp(prefix="quillan-rfc2217-")
        self.master, slave = pty.openpty()
        self.slave_path = os.ttyname(slave)
        os.close(slave)
        os.set_blocking(self.master, False)
        self.raw_port = free_port()
        self.rfc_port = free_port()
        keys = {"Connect": "1", "Port": str(self.raw_port), "RFC2217Port": str(self.rfc_port),
                "COMPort": "0", "TDMA": "0", "Baudrate": "12", "Databits": "4", "Parity": "2",
                "Stopbits": "0", "FlowControl": "0", "TXBuffer": "12", "Delay": "10", "Length": "64"}
        keys.update(general)
        text = "[General]\n" + "".join(f"{k}={v}\n" for k, v in keys.items())
        text += f"[Ports]\nCOM1={self.slave_path}\n"
        self.ini = os.path.join(self.folder, "quillan.ini")
        with open(self.ini, "w") as f:
            f.write(text)
        exe = os.path.join(self.folder, "quillan")
        shutil.copy(PROGRAM, exe)
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen([exe], cwd=self.folder, env=env, stdout=self.errors,
                                        stderr=subprocess.STDOUT)
        if not wait_until(lambda: self.listening(self.rfc_port) and self.device_open(), 15):
            raise AssertionError("the program did not start: " + self.output())

    def listening(self, port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False

    def device_open(self):
        return "COM port opened" in self.output()

    def output(self):
        self.errors.seek(0)
        return self.errors.read().decode(errors="replace")

    def stop(self):
        self.terminate()
        self.errors.close()
        os.close(self.master)
        shutil.rmtree(self.folder, ignore_errors=True)

    def terminate(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def device_read(self, count, timeout=10.0):
        """Exactly count bytes the program wrote to the device, or what came in time."""
        data = b""
        end = time.monotonic() + timeout
        while len(data) < count and time.monotonic() < end:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if ready:
                try:
                    data += os.read(self.master, count - len(data))
                except BlockingIOError:
                    pass
        return data

    def device_write(self, data):
        view = memoryview(data)
        while view:
            _, ready, _ = select.select([], [self.master], [], 1.0)
            if ready:
                try:
                    view = view[os.write(self.master, view):]
                except BlockingIOError:
                    pass

    def line(self):
        """The device's settings: (rate, cflag, iflag)."""
        attrs = termios.tcgetattr(self.master)
        return attrs[4], attrs[2], attrs[0]

    def open_rfc2217(self, **settings):
        settings.setdefault("baudrate", 115200)
        settings.setdefault("timeout", 5)
        return serial.serial_for_url(f"rfc2217://127.0.0.1:{self.rfc_port}", **settings)

    def raw_client(self):
        s = socket.create_connection(("127.0.0.1", self.raw_port), timeout=10)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s


def recv_exactly(sock, count, timeout=10.0):
    data = b""
    end = time.monotonic() + timeout
    while len(data) < count and time.monotonic() < end:
        sock.settimeout(max(0.01, end - time.monotonic()))
        try:
            block = sock.recv(count - len(data))
        except socket.timeout:
            break
        if not block:
            break
        data += block
    return data


class PolicyTests:
    """What pyserial does under every policy: open, configure, read, write."""

    POLICY = None

    def setUp(self):
        self.program = Program({"RemoteLineSettings": self.POLICY})

    def tearDown(self):
        self.program.stop()

    def test_open_reads_and_writes_every_byte_value(self):
        raw = self.program.raw_client()
        port = self.program.open_rfc2217()
        self.assertTrue(port.is_open)
        data = all_bytes()
        port.write(data)
        self.assertEqual(self.program.device_read(len(data)), data)
        # The device's bytes reach the RFC 2217 client unescaped by pyserial
        # and the raw client exactly as they are.
        self.program.device_write(data)
        self.assertEqual(port.read(len(data)), data)
        self.assertEqual(recv_exactly(raw, len(data)), data)
        port.close()
        raw.close()

    def test_random_bytes_with_one_tenth_ff_both_ways(self):
        rng = random.Random(2217)
        data = bytes(255 if rng.random() < 0.1 else rng.randrange(256) for _ in range(200000))
        port = self.program.open_rfc2217()
        writer = threading.Thread(target=port.write, args=(data,))
        writer.start()
        self.assertEqual(self.program.device_read(len(data), 30), data)
        writer.join()
        self.program.device_write(data)
        self.assertEqual(port.read(len(data)), data)
        port.close()

    def test_modem_lines_read_without_errors(self):
        port = self.program.open_rfc2217()
        # A pseudo-terminal has no modem lines: a fixed state, a ready line.
        self.assertEqual((port.cts, port.dsr, port.ri, port.cd), (True, True, False, True))
        port.close()

    def test_ckermit_beside_pyserial(self):
        script = os.path.join(self.program.folder, "client.ksc")
        with open(script, "w") as f:
            f.write("set telopt com-port-control requested\n"
                    f"set host 127.0.0.1 {self.program.rfc_port} /telnet\n"
                    "if fail exit 1 no connection\n"
                    "set speed 57600\n"
                    "output from-kermit\\13\n"
                    "input 20 to-kermit\n"
                    "if fail exit 2 no answer\n"
                    "exit 0\n")
        port = self.program.open_rfc2217()
        kermit = subprocess.Popen(["kermit", "-Y", "-B", "+", script], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            self.assertEqual(self.program.device_read(12, 20), b"from-kermit\r")
            self.program.device_write(b"to-kermit\r\n")
            self.assertEqual(kermit.wait(20), 0, kermit.stdout.read().decode(errors="replace"))
        finally:
            if kermit.poll() is None:
                kermit.kill()
                kermit.wait()
            kermit.stdout.close()
        self.assertEqual(port.read(11), b"to-kermit\r\n")
        port.close()

    def test_purge_of_output_drops_only_that_clients_waiting_chunks(self):
        self.program.stop()
        # Five seconds between changes of holder: the clients' chunks wait.
        self.program = Program({"RemoteLineSettings": self.POLICY, "TDMA": "8"})
        raw = self.program.raw_client()
        port = self.program.open_rfc2217()
        raw.sendall(b"A1")
        self.assertEqual(self.program.device_read(2), b"A1")
        port.write(b"B1")
        time.sleep(0.3)
        raw.sendall(b"A2")
        time.sleep(0.3)
        port.reset_output_buffer()
        # A2 was behind B1; with B1 gone the holder's chunk goes at once.
        self.assertEqual(self.program.device_read(2, 8), b"A2")
        self.assertEqual(self.program.device_read(2, 1), b"")
        port.reset_input_buffer()
        port.write(b"B2")
        self.assertEqual(self.program.device_read(2, 12), b"B2")
        port.close()
        raw.close()


def rate_code(rate):
    return getattr(termios, f"B{rate}")


class EchoTest(PolicyTests, unittest.TestCase):
    POLICY = "echo"

    def test_changes_are_answered_and_leave_the_line(self):
        port = self.program.open_rfc2217()
        before = self.program.line()
        port.baudrate = 57600
        port.bytesize = 7
        port.parity = serial.PARITY_EVEN
        port.stopbits = serial.STOPBITS_TWO
        port.rtscts = True
        port.dtr = False
        port.send_break(0.05)
        self.assertEqual(self.program.line(), before)
        self.assertEqual(self.program.line()[0], rate_code(115200))
        # pyserial believes its changes: an answer other than its request
        # would fail its open ("remote rejected value").
        self.assertEqual(port.baudrate, 57600)
        # Each change kept from the line is said once, though pyserial sends
        # the whole set again at every change.
        port.baudrate = 38400
        asked = ["57600 baud", "7 data bits", "parity Even", "2 stop bits", "flow control ", "DTR off",
                 "BREAK on"]
        self.assertTrue(wait_until(lambda: all(f"asked for {a}" in self.program.output() for a in asked)),
                        self.program.output())
        output = self.program.output()
        for a in asked:
            self.assertEqual(output.count(f" asked for {a}"), 1, output)
        self.assertNotIn("asked for 38400 baud", output)
        self.assertIn("<4>RFC 2217 client 127.0.0.1:", output)
        self.assertIn(" asked for 57600 baud; not applied: RemoteLineSettings=echo\n", output)
        port.close()


class ApplyTest(PolicyTests, unittest.TestCase):
    POLICY = "apply"

    def test_changes_reach_the_device(self):
        port = self.program.open_rfc2217()
        port.baudrate = 57600
        self.assertEqual(self.program.line()[0], rate_code(57600))
        port.stopbits = serial.STOPBITS_TWO
        self.assertTrue(self.program.line()[1] & termios.CSTOPB)
        port.rtscts = True
        self.assertTrue(self.program.line()[1] & termios.CRTSCTS)
        port.rtscts = False
        port.xonxoff = True
        self.assertFalse(self.program.line()[1] & termios.CRTSCTS)
        self.assertTrue(self.program.line()[2] & termios.IXON)
        # A pseudo-terminal keeps 8 bits without parity whatever is asked:
        # the program's own word tells that these were applied.
        port.bytesize = 7
        port.parity = serial.PARITY_EVEN
        output = self.program.output()
        for words in ("set baud rate 57600", "set stop bits 2", "set flow control CTS",
                      "set flow control Xon/Xoff", "set data bits 7", "set parity Even"):
            self.assertIn(words, output)
        port.close()
        # The settings file keeps the owner's choice.
        self.program.terminate()
        with open(self.program.ini) as f:
            self.assertIn("Baudrate=12\n", f.read())

    def test_break_reaches_the_line(self):
        port = self.program.open_rfc2217()
        port.send_break(0.05)
        self.assertTrue(wait_until(lambda: "set BREAK off" in self.program.output(), 5))
        self.assertIn("set BREAK on", self.program.output())
        port.close()

    def test_a_baud_rate_outside_the_list_is_refused(self):
        port = self.program.open_rfc2217()
        with self.assertRaises(Exception):
            port.baudrate = 250000
        self.assertEqual(self.program.line()[0], rate_code(115200))
        port.close()


class HolderTest(PolicyTests, unittest.TestCase):
    POLICY = "holder"

    def test_the_only_client_changes_the_line(self):
        port = self.program.open_rfc2217()
        port.baudrate = 57600
        self.assertEqual(self.program.line()[0], rate_code(57600))
        port.close()

    def test_another_client_holding_access_keeps_the_line(self):
        raw = self.program.raw_client()
        raw.sendall(b"x")
        self.assertEqual(self.program.device_read(1), b"x")
        port = self.program.open_rfc2217()
        port.baudrate = 57600
        self.assertEqual(self.program.line()[0], rate_code(115200))
        # Once its own chunk went to the device, it holds access.
        port.write(b"y")
        self.assertEqual(self.program.device_read(1), b"y")
        port.baudrate = 38400
        self.assertEqual(self.program.line()[0], rate_code(38400))
        port.close()
        raw.close()


def telnet_exchange(program, chunks, want, timeout=5.0):
    """Sends chunks one by one (a pause between them) and collects what comes back until want is in it."""
    s = socket.create_connection(("127.0.0.1", program.rfc_port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    got = b""
    for chunk in chunks:
        s.sendall(chunk)
        time.sleep(0.02)
    end = time.monotonic() + timeout
    while want not in got and time.monotonic() < end:
        s.settimeout(max(0.01, end - time.monotonic()))
        try:
            block = s.recv(4096)
        except socket.timeout:
            break
        if not block:
            break
        got += block
    return s, got


class NegotiationTest(unittest.TestCase):
    """Negotiation edge cases on the wire, one connection each."""

    def setUp(self):
        self.program = Program({})

    def tearDown(self):
        self.program.stop()

    def test_edge_cases(self):
        agree = bytes([IAC, WILL, COM])
        signature = bytes([IAC, SB, COM, 100]) + b"Quillan "
        # Each: what is sent (read by read), what must come back, and what must not.
        cases = [
            ("unknown option refused", [bytes([IAC, DO, 24])], bytes([IAC, WONT, 24]), None),
            ("echo refused", [bytes([IAC, DO, 1])], bytes([IAC, WONT, 1]), bytes([IAC, WILL, 1])),
            ("dont and wont never offered are not answered",
             [bytes([IAC, DONT, 24, IAC, WONT, 31]), agree, bytes([IAC, SB, COM, 0, IAC, SE])], signature,
             bytes([IAC, WONT, 24])),
            ("subnegotiation split over many reads",
             [agree] + [bytes([b]) for b in [IAC, SB, COM, 0, IAC, SE]], signature, None),
            ("oversized subnegotiation dropped",
             [agree, bytes([IAC, SB, COM, 0]) + b"x" * 5000 + bytes([IAC, SE]),
              bytes([IAC, SB, COM, 0, IAC, SE])], signature, b"x"),
            ("unterminated subnegotiation dropped",
             [agree, bytes([IAC, SB, COM, 1, 0, 0]), bytes([IAC, DO, 24])], bytes([IAC, WONT, 24]),
             bytes([IAC, SB, COM, 101])),
            ("IAC at a read's end", [agree, bytes([IAC]), bytes([SB, COM, 0, IAC]), bytes([SE])], signature,
             None),
        ]
        for name, chunks, want, absent in cases:
            with self.subTest(name):
                s, got = telnet_exchange(self.program, chunks, want)
                self.assertIn(want, got)
                if absent is not None:
                    self.assertNotIn(absent, got)
                s.close()
        # Data around the oddities still reaches the device.
        s, _ = telnet_exchange(self.program, [bytes([IAC, SB, COM, 0]) + b"y" * 300 + bytes([IAC, SE]) +
                                              b"data" + bytes([IAC, IAC]) + bytes([IAC]), bytes([IAC]) + b"!"],
                               b"never")
        self.assertEqual(self.program.device_read(7), b"data\xff\xff!")
        s.close()
        self.assertEqual(self.program.process.poll(), None)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
