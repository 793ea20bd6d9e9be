#!/usr/bin/env python3
"""Throughput of Quillan with a log of both lines: a text log against a pcapng trace.

Runs the same transfers as peers.py (client to device, device to one client,
device to ten clients) with "Capture TX Line" and "Capture RX Line" ticked,
once with the log file bridge.txt and once with bridge.pcapng, in turn for
several rounds, and prints each figure's median and the trace's ratio to the
text log: throughput, the program's CPU time per megabyte carried (steadier
than throughput on a busy machine), and how large each file grew per
megabyte carried.

    python3 bench/trace.py --quillan build/quillan --mb 32
"""

import argparse
import glob
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402


class LoggingQuillan(peers.Quillan):
    log_name = ""

    def __init__(self, device, port, folder, executable):
        super().__init__(device, port, folder, executable)
        path = os.path.join(folder, "quillan.ini")
        with open(path) as ini:
            text = ini.read()
        with open(path, "w") as ini:
            ini.write(text.replace("[General]\n", "[General]\nLogTX=1\nLogRX=1\nFile=%s\n" % self.log_name, 1))

    def log_size(self):
        path = os.path.join(self.folder, self.log_name)
        return os.path.getsize(path) if os.path.exists(path) else 0


class TextLog(LoggingQuillan):
    name = "text log"
    log_name = "bridge.txt"


class Trace(LoggingQuillan):
    name = "pcapng trace"
    log_name = "bridge.pcapng"


def run_seconds(pid):
    """CPU time of all of pid's threads in nanosecond steps (stat counts 10 ms ticks)."""
    total = 0
    for task in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(task) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def measure(bridge_class, args):
    device = peers.Device()
    folder = tempfile.mkdtemp(prefix="bench-trace-")
    port = peers.free_port()
    bridge = bridge_class(device, port, folder, os.path.abspath(args.quillan))
    results = {}
    try:
        bridge.start()
        size = args.mb * peers.MB
        fan = max(1, args.mb // 4) * peers.MB
        # Each transfer's throughput, and the program's CPU time per MB it
        # carried (a chunk sent to ten clients counts ten times), which the
        # load of other processes on the machine disturbs far less.
        transfers = (
            ("c2d", size, lambda: peers.client_to_device(bridge, peers.pattern(size, 1))),
            ("d2c", size, lambda: peers.device_to_clients(bridge, peers.pattern(size, 2), 1)),
            ("fan-out 10", 10 * fan, lambda: peers.device_to_clients(bridge, peers.pattern(fan, 13), 10)),
        )
        for name, carried, run in transfers:
            before = run_seconds(bridge.proc.pid)
            results[name + " MB/s"] = run()
            results[name + " CPU ms/MB"] = (run_seconds(bridge.proc.pid) - before) * 1000 / (carried / peers.MB)
            if name == "c2d":
                peers.drain_device(device)
        bridge.stop()  # the log is complete once the program has stopped
        carried = 2 * args.mb + 10 * fan / peers.MB
        results["log bytes per MB"] = bridge.log_size() / carried
    finally:
        bridge.stop()
        device.close()
        shutil.rmtree(folder, ignore_errors=True)
    return bridge.name, results


def main():
    parser = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--quillan", default=os.path.join(here, "..", "build", "quillan"))
    parser.add_argument("--mb", type=int, default=32)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    rounds = {}
    for number in range(args.repeat):
        for cls in (TextLog, Trace):
            print("round %d: %s ..." % (number + 1, cls.name), file=sys.stderr)
            name, results = measure(cls, args)
            for key, value in results.items():
                rounds.setdefault(name, {}).setdefault(key, []).append(value)
    text, trace = rounds[TextLog.name], rounds[Trace.name]
    print("%-22s%14s%14s%8s" % ("figure", TextLog.name, Trace.name, "ratio"))
    for key in text:
        a, b = statistics.median(text[key]), statistics.median(trace[key])
        print("%-22s%14.4g%14.4g%8.2f" % (key, a, b, b / a if a else 0))


if __name__ == "__main__":
    main()
