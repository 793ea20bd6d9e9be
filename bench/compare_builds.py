#!/usr/bin/env python3
"""Two builds of Quillan side by side: what a change costs on the data path.

Runs executable A and executable B in turn, --rounds rounds each, every round
on a fresh pseudo-terminal (this script holds its master as the device) with
loopback clients, and prints each figure's median and range for both builds
and the ratio B/A. The order alternates from round to round (A B, B A, ...),
so a busy moment of the machine falls on both builds alike.

    python3 bench/compare_builds.py OLD/quillan NEW/quillan [--rounds 5] [--mb 16]

Figures per round (the pieces come from bench/peers.py, so every byte is
checked as there):

  to device      one client sends --mb MB, the device reads it: MB/s, and the
                 program's CPU seconds and wake-ups (context switches) per MB
  to client      the device writes --mb MB, one client reads it: the same
  round trip     a 16-byte request to the device and its answer: p50 and p99
  fan-out        the device writes to 10 and to 100 clients: MB/s delivered
  idle           wake-ups per second with 10 idle clients
  resident       VmRSS after one idle second with the session open on the
                 pseudo-terminal and no client, and the peak (VmHWM) at the end

Wall-clock MB/s moves with the machine's load; CPU and wake-ups per MB move
much less, and the system calls per MB (--syscalls, counted with strace in
rounds of their own, which are slower) do not move at all. Read those first on
a busy machine.

The settings file is the one bench/peers.py writes ("Max. Length" 0, "Tx
Buffer Size" 4 MB, mode "(None)"), with "Min. Delay" from --delay.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

MB = peers.MB
# The figures that count one kind of system call.
SYSCALL_KEYS = set()


def quillan_class(delay):
    class Build(peers.Quillan):
        def __init__(self, device, port, folder, executable):
            super().__init__(device, port, folder, executable)
            ini = os.path.join(folder, "quillan.ini")
            with open(ini) as f:
                text = f.read()
            with open(ini, "w") as f:
                f.write(text.replace("Delay=30\n", "Delay=%d\n" % delay))
    return Build


class Usage:
    """CPU seconds and context switches of the bridge over one piece of work."""

    def __init__(self, bridge):
        self.pid = bridge.proc.pid
        self.cpu, self.switches = peers.cpu_seconds(self.pid), peers.context_switches(self.pid)

    def per_mb(self, mb):
        return ((peers.cpu_seconds(self.pid) - self.cpu) / mb,
                (peers.context_switches(self.pid) - self.switches) / mb)


class Syscalls:
    """strace -c on the bridge while a transfer runs; counts per MB by call."""

    def __init__(self, bridge):
        self.out = tempfile.mktemp(prefix="compare-builds-strace-")
        self.proc = subprocess.Popen(["strace", "-c", "-f", "-U", "name,calls", "-o", self.out,
                                      "-p", str(bridge.proc.pid)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # attached before the first byte moves

    def per_mb(self, mb):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(30)
        counts = {}
        try:
            with open(self.out) as f:
                for line in f:
                    fields = line.split()
                    if len(fields) == 2 and fields[1].isdigit() and not fields[0].startswith("-"):
                        counts[fields[0]] = int(fields[1]) / mb
        finally:
            os.remove(self.out)
        counts.pop("total", None)
        counts["all"] = sum(counts.values())
        return counts


def measure(bridge_class, executable, args):
    def body(bridge, device, results):
        pid = bridge.proc.pid
        time.sleep(1.0)
        results["resident, idle session, MB"] = peers.status_field(pid, "VmRSS") / 1024
        size = args.mb * MB
        usage = Usage(bridge)
        results["to device MB/s"] = peers.client_to_device(bridge, peers.pattern(size, 1))
        cpu, switches = usage.per_mb(args.mb)
        results["to device CPU ms/MB"], results["to device wake-ups/MB"] = cpu * 1e3, switches
        peers.drain_device(device)
        usage = Usage(bridge)
        results["to client MB/s"] = peers.device_to_clients(bridge, peers.pattern(size, 2), 1)
        cpu, switches = usage.per_mb(args.mb)
        results["to client CPU ms/MB"], results["to client wake-ups/MB"] = cpu * 1e3, switches
        p50, p99 = peers.round_trips(bridge, args.trips)
        results["round trip p50 us"], results["round trip p99 us"] = p50, p99
        fan = max(1, args.mb // 4) * MB
        for count in (10, 100):
            results["fan-out %d MB/s" % count] = peers.device_to_clients(bridge, peers.pattern(fan, 3 + count), count)
        results["idle wake-ups/s"] = peers.idle(bridge, seconds=args.idle)[0]
        results["peak resident MB"] = peers.status_field(pid, "VmHWM") / 1024
    return peers.on_bridge(bridge_class, (executable,), body)[1]


def measure_syscalls(bridge_class, executable, args):
    def body(bridge, device, results):
        size = args.mb * MB
        trace = Syscalls(bridge)
        peers.client_to_device(bridge, peers.pattern(size, 1))
        for name, count in trace.per_mb(args.mb).items():
            results["to device %s/MB" % name] = count
            SYSCALL_KEYS.add("to device %s/MB" % name)
        peers.drain_device(device)
        trace = Syscalls(bridge)
        peers.device_to_clients(bridge, peers.pattern(size, 2), 1)
        for name, count in trace.per_mb(args.mb).items():
            results["to client %s/MB" % name] = count
            SYSCALL_KEYS.add("to client %s/MB" % name)
    return peers.on_bridge(bridge_class, (executable,), body)[1]


def number(value):
    if abs(value) >= 100:
        return "%.0f" % value
    return "%.3g" % value


def spread(values):
    if not values:
        return "-"
    return "%s (%s-%s)" % (number(statistics.median(values)), number(min(values)), number(max(values)))


def report(names, figures, keys):
    width = max(len(k) for k in keys) + 2
    print("%-*s%28s%28s%8s" % (width, "figure", names[0], names[1], "B/A"))
    for key in keys:
        a, b = figures[0].get(key, []), figures[1].get(key, [])
        # System calls that neither build makes once per MB say nothing here.
        if key in SYSCALL_KEYS and max(a + b + [0]) < 1:
            continue
        ratio = "-"
        if a and b and statistics.median(a):
            ratio = "%.2fx" % (statistics.median(b) / statistics.median(a))
        print("%-*s%28s%28s%8s" % (width, key, spread(a), spread(b), ratio))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("a", help="the build to compare against (A), e.g. a build of main")
    parser.add_argument("b", help="the changed build (B)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds per build (median and range of these)")
    parser.add_argument("--mb", type=int, default=16, help="MB moved each way per round")
    parser.add_argument("--trips", type=int, default=1000, help="round trips per round")
    parser.add_argument("--idle", type=float, default=2.0, help="seconds of the idle measurement")
    parser.add_argument("--delay", type=int, default=1, help='"Min. Delay" in ms')
    parser.add_argument("--syscalls", type=int, default=0, metavar="N",
                        help="N further rounds per build with strace counting system calls per MB")
    args = parser.parse_args()
    executables = [os.path.abspath(args.a), os.path.abspath(args.b)]
    for exe in executables:
        if not os.access(exe, os.X_OK):
            parser.error("%s is not an executable" % exe)
    if args.syscalls and not shutil.which("strace"):
        parser.error("--syscalls needs strace (Debian package strace)")
    build = quillan_class(args.delay)
    figures = [{}, {}]
    keys = []

    def run(rounds, what, label):
        for number in range(rounds):
            order = (0, 1) if number % 2 == 0 else (1, 0)
            for index in order:
                print("%s round %d: %s" % (label, number + 1, executables[index]), file=sys.stderr)
                results = what(build, executables[index], args)
                for key, value in results.items():
                    if key not in keys:
                        keys.append(key)
                    figures[index].setdefault(key, []).append(value)

    run(args.rounds, measure, "figures")
    run(args.syscalls, measure_syscalls, "system calls")
    print("A = %s\nB = %s\nmedian (min-max) of %d rounds each%s\n"
          % (executables[0], executables[1], args.rounds,
             ", system calls from %d further rounds" % args.syscalls if args.syscalls else ""))
    report(["A", "B"], figures, keys)


if __name__ == "__main__":
    main()
