#!/usr/bin/env python3
"""How soon a replugged device is served again.

The program runs as a service (no display) with COM1 named by a link in its
folder, as /dev/serial/by-id names an adapter, and one client connected.
Each round unplugs the device (the pseudo-terminal's master side closes, so
its node goes and the program loses the port), waits --gap seconds as a
person replugging would, then plugs a new pseudo-terminal in behind the link
and measures the time from that moment until a byte the client keeps
sending (every --probe-ms) arrives at the new device. Figures are the median
(minimum, maximum) of --rounds rounds:

    python3 bench/replug.py build/quillan [--rounds 9] [--gap 1.0]
"""

import argparse
import os
import select
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def new_device():
    master, slave = os.openpty()
    path = os.ttyname(slave)
    os.close(slave)
    os.set_blocking(master, False)
    return master, path


def point(link, target):
    # Swapped in one rename, as udev re-points a by-id link.
    fresh = link + ".new"
    if os.path.lexists(fresh):
        os.unlink(fresh)
    os.symlink(target, fresh)
    os.replace(fresh, link)


def drain(master):
    got = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except (BlockingIOError, OSError):
            return got
        if not chunk:
            return got
        got += chunk


def until_through(client, master, probe_ms, timeout):
    """Seconds from now until a probe reaches the device at master."""
    start = time.perf_counter()
    while time.perf_counter() - start < timeout:
        client.sendall(b"p")
        ready, _, _ = select.select([master], [], [], probe_ms / 1000)
        if ready and b"p" in drain(master):
            return time.perf_counter() - start
    raise RuntimeError("the device was not served again within %s s" % timeout)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--gap", type=float, default=1.0, help="seconds the device stays away")
    parser.add_argument("--probe-ms", type=float, default=2.0)
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="quillan-replug-")
    proc = None
    try:
        exe = os.path.join(folder, "quillan")
        shutil.copy(args.program, exe)
        link = os.path.join(folder, "ttyReplug")
        master, path = new_device()
        point(link, path)
        port = free_port()
        with open(os.path.join(folder, "quillan.ini"), "w") as f:
            f.write(f"[General]\nCOMPort=0\nPort={port}\nConnect=1\nHidden=1\nTDMA=0\nBaudrate=12\n"
                    f"[Ports]\nCOM1={link}\n")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        proc = subprocess.Popen([exe], cwd=folder, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 15
        while True:
            try:
                client = socket.create_connection(("127.0.0.1", port), timeout=1)
                break
            except OSError:
                if time.time() > deadline or proc.poll() is not None:
                    raise RuntimeError("the program did not start listening")
                time.sleep(0.01)
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        until_through(client, master, args.probe_ms, 10)

        times = []
        for _ in range(args.rounds):
            os.close(master)  # unplugged
            time.sleep(args.gap)
            master, path = new_device()
            point(link, path)  # plugged in again
            times.append(until_through(client, master, args.probe_ms, 30) * 1000)
        print(f"replugged device served again after {statistics.median(times):.1f} ms "
              f"(median of {len(times)}; {min(times):.1f}-{max(times):.1f} ms), device away {args.gap} s")
        client.close()
        os.close(master)
    finally:
        if proc is not None:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=10)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
