#!/usr/bin/env python3
"""CPU time per client chunk with a long ban list.

The program runs with a pseudo-terminal as its device and a ban list of
--lines addresses that do not match the client (and, for reference, with no
list). One loopback client sends --chunks chunks of 16 bytes, each after the
device has received the one before, so every chunk is one read of the
program. The figure is the program's CPU time (user + system, from /proc)
over the chunks, divided by their number: median (minimum-maximum) of
--repeat rounds. Give several programs to compare them:

    python3 bench/banlist.py build/quillan [/path/to/other/quillan ...] [--lines 1000000]
"""

import argparse
import os
import pty
import select
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time
import tty

TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def read_exactly(fd, count, timeout=5.0):
    data = b""
    end = time.monotonic() + timeout
    while len(data) < count:
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise RuntimeError(f"the device got {len(data)} of {count} bytes")
        data += os.read(fd, count - len(data))
    return data


def one_round(program, lines, chunks):
    folder = tempfile.mkdtemp(prefix="quillan-banlist-")
    master, slave = pty.openpty()
    tty.setraw(master)
    try:
        exe = os.path.join(folder, "quillan")
        shutil.copy(program, exe)
        port = free_port()
        device = os.ttyname(slave)
        with open(os.path.join(folder, "quillan.ini"), "w") as f:
            f.write(f"[General]\nCOMPort=0\nBaudrate=12\nTDMA=0\nPort={port}\nConnect=1\nHidden=1\n"
                    f"[Ports]\nCOM1={device}\n")
        if lines:
            with open(os.path.join(folder, "quillan.ban"), "w") as f:
                f.writelines(f"10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}\n" for i in range(lines))
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        proc = subprocess.Popen([exe], cwd=folder, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            while True:
                try:
                    client = socket.create_connection(("127.0.0.1", port), timeout=1)
                    break
                except OSError:
                    if time.monotonic() > deadline or proc.poll() is not None:
                        raise RuntimeError("the program did not start")
                    time.sleep(0.01)
            with client:
                client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                payload = b"0123456789abcdef"
                # Warm-up: the connect and the first chunk are not counted.
                client.sendall(payload)
                read_exactly(master, len(payload))
                before = cpu_seconds(proc.pid)
                for _ in range(chunks):
                    client.sendall(payload)
                    read_exactly(master, len(payload))
                after = cpu_seconds(proc.pid)
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=10)
        return (after - before) / chunks * 1000
    finally:
        os.close(master)
        os.close(slave)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("programs", nargs="+")
    parser.add_argument("--lines", type=int, default=1000000)
    parser.add_argument("--chunks", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    for lines in (0, args.lines):
        for program in args.programs:
            figures = [one_round(program, lines, args.chunks) for _ in range(args.repeat)]
            print(f"{program}, ban list of {lines} lines: CPU per chunk "
                  f"{statistics.median(figures):.3f} ms ({min(figures):.3f}-{max(figures):.3f})")


if __name__ == "__main__":
    main()
