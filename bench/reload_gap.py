#!/usr/bin/env python3
"""The longest wait of a client's byte while SIGHUP reads a long ban list again.

The program runs with a pseudo-terminal as its device and a ban list of
--lines addresses that do not match the client. One loopback client sends
one byte at a time, each once the device has received the one before, and
notes how long each took. After --before bytes the program gets SIGHUP; the
bytes go on until standard error says "Lists read again" and --after bytes
more. The figure is the longest wait of one byte from the SIGHUP until then
(the event loop's longest gap while the list is read and put in force),
beside the longest wait before the SIGHUP: median (minimum-maximum) of
--repeat rounds. Give several programs to compare them:

    python3 bench/reload_gap.py build/quillan [/path/to/other/quillan ...] [--lines 1000000]
"""

import argparse
import fcntl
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def one_byte(client, master, timeout=30.0):
    """Sends one byte and waits until the device has it; the seconds taken."""
    start = time.monotonic()
    client.sendall(b"x")
    end = start + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0 or not select.select([master], [], [], left)[0]:
            raise RuntimeError("the device did not get the byte")
        if os.read(master, 64):
            return time.monotonic() - start


def one_round(program, lines, before, after):
    folder = tempfile.mkdtemp(prefix="quillan-reload-")
    master, slave = pty.openpty()
    tty.setraw(master)
    try:
        exe = os.path.join(folder, "quillan")
        shutil.copy(program, exe)
        port = free_port()
        with open(os.path.join(folder, "quillan.ini"), "w") as f:
            f.write(f"[General]\nCOMPort=0\nBaudrate=12\nTDMA=0\nPort={port}\nConnect=1\nHidden=1\n"
                    f"[Ports]\nCOM1={os.ttyname(slave)}\n")
        # Written after the start, so that the start reads an empty list.
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        proc = subprocess.Popen([exe], cwd=folder, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        fcntl.fcntl(proc.stderr, fcntl.F_SETFL, os.O_NONBLOCK)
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
            with open(os.path.join(folder, "quillan.ban"), "w") as f:
                f.writelines(f"10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}\n" for i in range(lines))
            with client:
                client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                quiet = max(one_byte(client, master) for _ in range(before))
                proc.send_signal(signal.SIGHUP)
                err = b""
                waits = []
                deadline = time.monotonic() + 120
                while b"Lists read again" not in err:
                    if time.monotonic() > deadline:
                        raise RuntimeError("no \"Lists read again\" on standard error")
                    waits.append(one_byte(client, master))
                    err += proc.stderr.read() or b""
                waits += [one_byte(client, master) for _ in range(after)]
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=10)
        return quiet * 1000, max(waits) * 1000, len(waits)
    finally:
        os.close(master)
        os.close(slave)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("programs", nargs="+")
    parser.add_argument("--lines", type=int, default=1000000)
    parser.add_argument("--before", type=int, default=200)
    parser.add_argument("--after", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    for program in args.programs:
        rounds = [one_round(program, args.lines, args.before, args.after) for _ in range(args.repeat)]
        quiet = [r[0] for r in rounds]
        gaps = [r[1] for r in rounds]
        counts = [r[2] for r in rounds]
        print(f"{program}, reload of {args.lines} lines: longest wait of a byte "
              f"{statistics.median(gaps):.1f} ms ({min(gaps):.1f}-{max(gaps):.1f}), "
              f"before the reload {statistics.median(quiet):.1f} ms ({min(quiet):.1f}-{max(quiet):.1f}); "
              f"bytes during the reload {statistics.median(counts):.0f} ({min(counts)}-{max(counts)})")


if __name__ == "__main__":
    main()
