#!/usr/bin/env python3
"""quillan-tty against socat's pty + tcp pair, both in front of one Quillan.

Quillan runs headless with a pseudo-terminal as its device (this script
holds the master) and its raw and RFC 2217 ports on loopback. In turn:

  quillan-tty 127.0.0.1:RFC2217PORT LINK          (RFC 2217: line settings follow)
  quillan-tty --raw 127.0.0.1:PORT LINK           (the plain port, as socat)
  socat pty,link=LINK,raw,echo=0 tcp:127.0.0.1:PORT

and a program opens LINK raw and sends --mb MB of random bytes to the device,
then the device sends as much back; every byte is checked. Figures: MB/s each
way (median of --repeat rounds), CPU seconds per MB of the client-side
program, and for quillan-tty over RFC 2217 the time from a tcsetattr on LINK
to the device's new speed (median of --changes changes).

    python3 bench/tty_throughput.py [--quillan build/quillan] [--tty build/quillan-tty]
                                    [--mb 8] [--repeat 3] [--changes 50]

Needs socat (Debian package socat).
"""

import argparse
import os
import random
import select
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import termios
import threading
import time
import tty as ttymode

MB = 1024 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, timeout=15.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.01)
    return condition()


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Quillan:
    def __init__(self, program):
        self.folder = tempfile.mkdtemp(prefix="quillan-bench-tty-")
        self.master, slave = os.openpty()
        slave_path = os.ttyname(slave)
        os.close(slave)
        os.set_blocking(self.master, False)
        self.raw_port, self.rfc_port = free_port(), free_port()
        keys = {"Connect": "1", "Port": self.raw_port, "RFC2217Port": self.rfc_port, "COMPort": "0",
                "TDMA": "0", "Baudrate": "12", "Databits": "4", "Parity": "2", "Stopbits": "0",
                "FlowControl": "0", "TXBuffer": "12", "Delay": "10", "Length": "64",
                "RemoteLineSettings": "apply"}
        with open(os.path.join(self.folder, "quillan.ini"), "w") as f:
            f.write("[General]\n" + "".join(f"{k}={v}\n" for k, v in keys.items()))
            f.write(f"[Ports]\nCOM1={slave_path}\n")
        exe = os.path.join(self.folder, "quillan")
        shutil.copy(program, exe)
        self.process = subprocess.Popen([exe], cwd=self.folder, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL,
                                        env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
        if not wait_until(lambda: listening(self.rfc_port), 20):
            raise SystemExit("Quillan did not start")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(20)
        os.close(self.master)
        shutil.rmtree(self.folder, ignore_errors=True)


def pump(write_fd, data, read_fd, count, what):
    """Writes data to write_fd while reading count bytes from read_fd; the bytes read."""
    got = bytearray()
    view = memoryview(data)
    while len(got) < count:
        wants_write = [write_fd] if view else []
        readable, writable, _ = select.select([read_fd], wants_write, [], 30)
        if not readable and not writable:
            raise SystemExit(f"{what}: stalled after {len(got)} of {count} bytes, "
                             f"{len(data) - len(view)} written")
        if writable:
            try:
                view = view[os.write(write_fd, view[:65536]):]
            except BlockingIOError:
                pass
        if readable:
            try:
                got += os.read(read_fd, 65536)
            except BlockingIOError:
                pass
    return bytes(got)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def one_client(name, command, link, quillan, data, repeat):
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_until(lambda: os.path.exists(link), 15):
            raise SystemExit(f"{name}: no link")
        fd = os.open(link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        ttymode.setraw(fd)
        # Connected once a byte goes through.
        if not wait_until(lambda: os.write(fd, b"") == 0 and listening_client(fd, quillan), 15):
            raise SystemExit(f"{name}: not connected")
        while select.select([fd], [], [], 0.3)[0]:
            os.read(fd, 65536)
        up, down = [], []
        cpu_before = cpu_seconds(process.pid)
        for _ in range(repeat):
            start = time.monotonic()
            got = pump(fd, data, quillan.master, len(data), name + ", to the device")
            up.append(len(data) / MB / (time.monotonic() - start))
            if got != data:
                raise SystemExit(f"{name}: bytes to the device differ")
            start = time.monotonic()
            got = pump(quillan.master, data, fd, len(data), name + ", from the device")
            down.append(len(data) / MB / (time.monotonic() - start))
            if got != data:
                raise SystemExit(f"{name}: bytes from the device differ")
        cpu = (cpu_seconds(process.pid) - cpu_before) / (2 * repeat * len(data) / MB)
        os.close(fd)
        return statistics.median(up), statistics.median(down), cpu
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(15)


def listening_client(fd, quillan):
    """A probe byte from the device reaches LINK."""
    os.write(quillan.master, b"?")
    readable, _, _ = select.select([fd], [], [], 0.5)
    if readable:
        try:
            return os.read(fd, 16).endswith(b"?")
        except BlockingIOError:
            return False
    return False


def settings_latency(tty_program, quillan, changes):
    folder = tempfile.mkdtemp(prefix="quillan-bench-tty-")
    link = os.path.join(folder, "ttyV0")
    process = subprocess.Popen([tty_program, f"127.0.0.1:{quillan.rfc_port}", link],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_until(lambda: os.path.exists(link), 15):
            raise SystemExit("no link")
        fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
        times = []
        rates = [termios.B9600, termios.B57600]
        for i in range(changes):
            attrs = termios.tcgetattr(fd)
            attrs[4] = attrs[5] = rates[i % 2]
            start = time.monotonic()
            termios.tcsetattr(fd, termios.TCSANOW, attrs)
            while termios.tcgetattr(quillan.master)[4] != rates[i % 2]:
                if time.monotonic() - start > 5:
                    raise SystemExit("the device's speed did not follow")
                time.sleep(0.0005)
            times.append((time.monotonic() - start) * 1000)
        os.close(fd)
        return statistics.median(times), max(times)
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(15)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quillan", default=os.path.join(here, "..", "build", "quillan"))
    parser.add_argument("--tty", default=os.path.join(here, "..", "build", "quillan-tty"))
    parser.add_argument("--mb", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--changes", type=int, default=50)
    args = parser.parse_args()
    data = random.Random(38).randbytes(args.mb * MB)
    quillan = Quillan(args.quillan)
    try:
        rows = []
        for name, make in (
                ("quillan-tty (RFC 2217 port)", lambda link: [args.tty, f"127.0.0.1:{quillan.rfc_port}", link]),
                ("quillan-tty --raw (plain port)", lambda link: [args.tty, "--raw", f"127.0.0.1:{quillan.raw_port}", link]),
                ("socat pty + tcp (plain port)", lambda link: ["socat", f"pty,link={link},raw,echo=0",
                                                               f"tcp:127.0.0.1:{quillan.raw_port}"])):
            folder = tempfile.mkdtemp(prefix="quillan-bench-tty-")
            link = os.path.join(folder, "ttyV0")
            try:
                rows.append((name, *one_client(name, make(link), link, quillan, data, args.repeat)))
            finally:
                shutil.rmtree(folder, ignore_errors=True)
        print(f"{args.mb} MB each way, median of {args.repeat}; CPU of the client-side program per MB moved")
        print(f"{'client side':34} {'to device MB/s':>15} {'from device MB/s':>17} {'CPU ms/MB':>10}")
        for name, up, down, cpu in rows:
            print(f"{name:34} {up:15.1f} {down:17.1f} {cpu * 1000:10.1f}")
        median, worst = settings_latency(args.tty, quillan, args.changes)
        print(f"tcsetattr on LINK to the device's new speed: median {median:.1f} ms, "
              f"worst {worst:.1f} ms of {args.changes}")
    finally:
        quillan.stop()


if __name__ == "__main__":
    main()
