#!/usr/bin/env python3
"""Start-up time and resident memory of the program running as a service.

Each round copies the program into a fresh folder with a settings file that
starts a session at once ("(Null)" device, or with --pty a pseudo-terminal that
this script holds the other side of; a free loopback port, Connect=1),
starts it without a display (as a service starts), and measures:

  start-up   from exec until the server accepts a TCP connection;
  RSS        VmRSS from /proc after the session has run idle for a second,
             and VmHWM (the peak) at that moment.

Then it ends the program with SIGTERM. Figures are the median (minimum,
maximum) of --repeat rounds. Give several programs to compare them in turn:

    python3 bench/headless.py build/quillan [/path/to/other/quillan ...] [--repeat 15] [--pty]
"""

import argparse
import os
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


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def one_round(program, pty=False):
    folder = tempfile.mkdtemp(prefix="quillan-headless-")
    master = slave = None
    try:
        exe = os.path.join(folder, "quillan")
        shutil.copy(program, exe)
        port = free_port()
        with open(os.path.join(folder, "quillan.ini"), "w") as f:
            if pty:
                master, slave = os.openpty()
                f.write(f"[General]\nCOMPort=0\nPort={port}\nConnect=1\nHidden=1\n"
                        f"[Ports]\nCOM1={os.ttyname(slave)}\n")
            else:
                f.write(f"[General]\nCOMPort=256\nPort={port}\nConnect=1\nHidden=1\n")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        start = time.perf_counter()
        proc = subprocess.Popen([exe], cwd=folder, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while True:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=0.05):
                        break
                except OSError:
                    if proc.poll() is not None:
                        raise RuntimeError(f"{program} ended with code {proc.returncode}")
                    time.sleep(0.001)
            startup_ms = (time.perf_counter() - start) * 1000
            time.sleep(1.0)
            rss = status_kb(proc.pid, "VmRSS")
            hwm = status_kb(proc.pid, "VmHWM")
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=10)
        return startup_ms, rss, hwm
    finally:
        for fd in (master, slave):
            if fd is not None:
                os.close(fd)
        shutil.rmtree(folder, ignore_errors=True)


def spread(values, unit, digits=1):
    return f"{statistics.median(values):.{digits}f} {unit} ({min(values):.{digits}f}-{max(values):.{digits}f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("programs", nargs="+")
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--pty", action="store_true", help="the session on a pseudo-terminal instead of \"(Null)\"")
    args = parser.parse_args()
    rounds = {p: [] for p in args.programs}
    # Interleaved, so that a busy moment of the machine falls on every program alike.
    for _ in range(args.repeat):
        for program in args.programs:
            rounds[program].append(one_round(program, args.pty))
    for program, results in rounds.items():
        startup, rss, hwm = zip(*results)
        print(f"{program}")
        print(f"  start-up until the port accepts: {spread(startup, 'ms')}")
        print(f"  resident memory, idle session:   {spread([r / 1024 for r in rss], 'MB')}")
        print(f"  peak resident memory:            {spread([h / 1024 for h in hwm], 'MB')}")


if __name__ == "__main__":
    main()
