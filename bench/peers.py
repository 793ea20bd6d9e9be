#!/usr/bin/env python3
"""Quillan side by side with socat and ser2net, on one pseudo-terminal and loopback.

Every bridge runs in turn against a fresh pseudo-terminal whose master this
script holds as the device. Figures: client-to-device and device-to-client
throughput (every byte checked), request/response latency, fan-out to 1, 10 and
100 clients, CPU seconds per MB moved, peak RSS, and wake-ups and CPU while idle
with 10 clients connected. Each figure is the median of --repeat rounds and is
printed with its ratio to the best peer.

    python3 bench/peers.py [--quillan build/quillan] [--mb 32] [--rounds 2000] [--repeat 3]

With --rfc2217 it measures the RFC 2217 port instead: throughput both ways
with random bytes and with one byte in ten 0xFF (doubled on the wire), through
Quillan's raw port, its RFC 2217 port, and ser2net's raw and RFC 2217
accepters, with the RFC 2217 port's ratio to the raw port.

With --tls it compares TLS instead: Quillan's raw port, Quillan's TLS port and
socat OPENSSL-LISTEN, each with one client sending to the device and one
receiving from it (throughput and CPU seconds per MB of the bridge), and
Quillan's TLS handshakes per second with and without client certificates.
Certificates are made with the openssl command.

Needs socat and ser2net (Debian packages of the same names), and openssl for --tls.
"""

import argparse
import glob
import os
import random
import select
import selectors
import shutil
import signal
import socket
import ssl
import struct
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import tty

MB = 1024 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    # A dual-stack listener is in the IPv6 table only.
    needle = ":%04X" % port
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as table:
                lines = table.readlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if fields[1].endswith(needle) and fields[3] == "0A":
                return True
    return False


def wait_until(condition, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.01)
    return condition()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick


def status_field(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def context_switches(pid):
    total = 0
    for task in glob.glob("/proc/%d/task/*" % pid):
        try:
            with open(task + "/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def pattern(size, seed):
    return random.Random(seed).randbytes(size)


class Device:
    """The master side of a pseudo-terminal."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        tty.setraw(self.master)
        os.set_blocking(self.master, False)

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


class Bridge:
    name = ""
    max_clients = 100
    telnet = False  # a Telnet port: the client negotiates, data is IAC-escaped

    def __init__(self, device, port, folder):
        self.device, self.port, self.folder = device, port, folder
        self.proc = None
        self.spent = 0.0  # CPU seconds of earlier processes of this bridge

    def cpu(self):
        return self.spent + cpu_seconds(self.proc.pid)

    def fresh(self):
        """Ready for a new client; a bridge that serves one client per process restarts."""

    def command(self):
        raise NotImplementedError

    def start(self):
        self.proc = subprocess.Popen(self.command(), cwd=self.folder, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=self.environment())
        if not wait_until(lambda: listening(self.port), 15):
            raise RuntimeError("%s did not listen" % self.name)
        time.sleep(0.3)

    def environment(self):
        return dict(os.environ)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Quillan(Bridge):
    name = "quillan"
    max_clients = 1 << 20

    def __init__(self, device, port, folder, executable):
        super().__init__(device, port, folder)
        exe = os.path.join(folder, "quillan")
        shutil.copy2(executable, exe)
        with open(os.path.join(folder, "quillan.ini"), "w") as ini:
            ini.write("[General]\nConnect=1\nHidden=1\nCOMPort=0\nBaudrate=12\nTDMA=0\nTXBuffer=12\n"
                      "Port=%d\nDelay=30\nLength=0\n[Ports]\nCOM1=%s\n" % (port, device.path))
        self.exe = exe

    def command(self):
        return [self.exe]

    def environment(self):
        env = dict(os.environ)
        env["QT_QPA_PLATFORM"] = "offscreen"
        return env


class QuillanRfc2217(Quillan):
    """Quillan's RFC 2217 port, on the same program with its raw port unused."""
    name = "quillan-rfc2217"
    telnet = True

    def __init__(self, device, port, folder, executable):
        super().__init__(device, free_port(), folder, executable)
        ini_path = os.path.join(folder, "quillan.ini")
        with open(ini_path) as ini:
            text = ini.read()
        with open(ini_path, "w") as ini:
            ini.write(text.replace("[General]\n", "[General]\nRFC2217Port=%d\n" % port, 1))
        self.port = port


class Socat(Bridge):
    name = "socat"
    max_clients = 1

    def fresh(self):
        # socat ends with its one connection: start it again for the next client.
        if self.proc and self.proc.poll() is None:
            self.spent += cpu_seconds(self.proc.pid)
            self.stop()
        wait_until(lambda: not listening(self.port), 5)
        self.start()

    def command(self):
        return ["socat", "-b", "65536", "TCP-LISTEN:%d,reuseaddr,nodelay" % self.port,
                "FILE:%s,raw,echo=0" % self.device.path]


class Ser2net(Bridge):
    fast = False
    max_clients = 10000

    @property
    def name(self):
        return "ser2net-fast" if self.fast else "ser2net"

    def command(self):
        options = "    max-connections: %d\n" % (self.max_clients + 1)
        if self.fast:
            options += ("    chardelay: false\n    dev-to-net-bufsize: 65536\n"
                        "    net-to-dev-bufsize: 65536\n")
        config = os.path.join(self.folder, "ser2net.yaml")
        with open(config, "w") as f:
            f.write("connection: &bench\n  accepter: tcp,127.0.0.1,%d\n"
                    "  connector: serialdev,%s,115200n81,local\n  options:\n%s"
                    % (self.port, self.device.path, options))
        return ["ser2net", "-n", "-d", "-c", config, "-P", os.path.join(self.folder, "ser2net.pid")]


class Ser2netFast(Ser2net):
    fast = True


class Ser2netRfc2217(Ser2net):
    """ser2net's RFC 2217 accepter (Telnet with the COM Port Control Option)."""
    telnet = True

    @property
    def name(self):
        return "ser2net-rfc2217"

    def command(self):
        command = super().command()
        config = os.path.join(self.folder, "ser2net.yaml")
        with open(config) as f:
            text = f.read()
        with open(config, "w") as f:
            f.write(text.replace("accepter: tcp,", "accepter: telnet(rfc2217),tcp,"))
        return command


def telnet_escape(data):
    return bytes(data).replace(b"\xff", b"\xff\xff")


class TelnetData:
    """The data of a Telnet stream that carries no command once negotiated:
    IAC IAC is one 0xFF; an odd run of 0xFF at a read's end waits for its pair."""

    def __init__(self):
        self.rest = b""

    def feed(self, chunk):
        data = self.rest + chunk
        run = len(data) - len(data.rstrip(b"\xff"))
        self.rest = b"\xff" if run % 2 else b""
        if run % 2:
            data = data[:-1]
        return data.replace(b"\xff\xff", b"\xff")


# What pyserial asks for on a Telnet port: the COM Port Control Option and
# binary both ways.
TELNET_OPENING = bytes([255, 251, 44, 255, 253, 44, 255, 251, 0, 255, 253, 0])


def connect(port, count=1, telnet=False):
    clients = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if telnet:
            s.sendall(TELNET_OPENING)
        s.setblocking(False)
        clients.append(s)
    time.sleep(0.2 + count * 0.005)
    if telnet:
        # The negotiation's answers go before any data is measured.
        time.sleep(0.3)
        for s in clients:
            try:
                while s.recv(65536):
                    pass
            except BlockingIOError:
                pass
    return clients


def drain_device(device, timeout=0.3):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            if not os.read(device.master, 1 << 16):
                break
        except BlockingIOError:
            time.sleep(0.01)


def client_to_device(bridge, data, window=MB):
    """The client never has more than `window` bytes of data in flight; on a
    Telnet port each piece is escaped as it is handed over."""
    client = connect(bridge.port, telnet=bridge.telnet)[0]
    escape = telnet_escape if bridge.telnet else (lambda piece: piece)
    sel = selectors.DefaultSelector()
    sel.register(bridge.device.master, selectors.EVENT_READ, "device")
    view, handed, got = memoryview(data), 0, 0
    pending = memoryview(b"")
    start = time.monotonic()
    deadline = start + 120
    while got < len(data) and time.monotonic() < deadline:
        while True:
            if not pending:
                if handed >= len(data) or handed - got >= window:
                    break
                end = min(len(data), got + window, handed + 256 * 1024)
                pending = memoryview(escape(view[handed:end]))
                handed = end
            try:
                n = client.send(pending)
            except BlockingIOError:
                break
            pending = pending[n:]
        for key, _ in sel.select(0.05):
            chunk = os.read(bridge.device.master, 1 << 20)
            if view[got:got + len(chunk)] != chunk:
                raise RuntimeError("%s: device got wrong bytes at %d" % (bridge.name, got))
            got += len(chunk)
    elapsed = time.monotonic() - start
    sel.close()
    client.close()
    if got != len(data):
        raise RuntimeError("%s: device got %d of %d bytes" % (bridge.name, got, len(data)))
    return len(data) / MB / elapsed


def device_to_clients(bridge, data, count):
    clients = connect(bridge.port, count, telnet=bridge.telnet)
    sel = selectors.DefaultSelector()
    offsets = {}
    decoders = {}
    for c in clients:
        sel.register(c, selectors.EVENT_READ)
        offsets[c] = 0
        decoders[c] = TelnetData() if bridge.telnet else None
    sel.register(bridge.device.master, selectors.EVENT_WRITE)
    view, written = memoryview(data), 0
    start = time.monotonic()
    deadline = start + 180
    done = 0
    while done < count and time.monotonic() < deadline:
        for key, events in sel.select(0.05):
            if key.fileobj == bridge.device.master:
                try:
                    written += os.write(bridge.device.master, view[written:written + 65536])
                except BlockingIOError:
                    pass
                if written >= len(data):
                    sel.unregister(bridge.device.master)
                continue
            c = key.fileobj
            try:
                chunk = c.recv(1 << 20)
            except BlockingIOError:
                continue
            if not chunk:
                raise RuntimeError("%s: a client was closed" % bridge.name)
            if decoders[c]:
                chunk = decoders[c].feed(chunk)
            off = offsets[c]
            if view[off:off + len(chunk)] != chunk:
                raise RuntimeError("%s: client got wrong bytes at %d" % (bridge.name, off))
            offsets[c] = off + len(chunk)
            if offsets[c] == len(data):
                done += 1
                sel.unregister(c)
    elapsed = time.monotonic() - start
    sel.close()
    for c in clients:
        c.close()
    short = [o for o in offsets.values() if o != len(data)]
    if short:
        raise RuntimeError("%s: %d client(s) short, e.g. %d of %d" % (bridge.name, len(short), short[0], len(data)))
    time.sleep(0.2)
    return count * len(data) / MB / elapsed


def round_trips(bridge, rounds):
    client = connect(bridge.port)[0]
    client.setblocking(True)
    request, answer = b"PING-0123456789\r", b"PONG-9876543210\r"
    master = bridge.device.master
    times = []
    sel = selectors.DefaultSelector()
    sel.register(master, selectors.EVENT_READ)
    for i in range(rounds + 100):
        t0 = time.perf_counter()
        client.sendall(request)
        got = b""
        while len(got) < len(request):
            sel.select(2)
            try:
                got += os.read(master, 4096)
            except BlockingIOError:
                pass
        os.write(master, answer)
        back = b""
        while len(back) < len(answer):
            back += client.recv(4096)
        if i >= 100:  # the first hundred warm up
            times.append(time.perf_counter() - t0)
    sel.close()
    client.close()
    times.sort()
    return times[len(times) // 2] * 1e6, times[int(len(times) * 0.99)] * 1e6


def idle(bridge, count=10, seconds=5.0):
    clients = connect(bridge.port, min(count, bridge.max_clients))
    time.sleep(1.0)
    pid = bridge.proc.pid
    s0, c0 = context_switches(pid), cpu_seconds(pid)
    time.sleep(seconds)
    s1, c1 = context_switches(pid), cpu_seconds(pid)
    for c in clients:
        c.close()
    return (s1 - s0) / seconds, (c1 - c0) / seconds * 100


def flood(bridge, seconds, count=4):
    """`count` clients send as fast as the bridge takes bytes for `seconds`
    while the device reads everything; returns MB/s reaching the device and
    the bridge's peak resident memory in MB, flood included."""
    clients = connect(bridge.port, count)
    block = pattern(256 * 1024, 9)
    got = 0
    end = time.monotonic() + seconds
    start = time.monotonic()
    while time.monotonic() < end:
        for c in clients:
            try:
                c.send(block)
            except BlockingIOError:
                pass
        while True:
            try:
                chunk = os.read(bridge.device.master, 1 << 20)
            except BlockingIOError:
                break
            if not chunk:
                break
            got += len(chunk)
    elapsed = time.monotonic() - start
    for c in clients:
        c.close()
    return got / MB / elapsed, status_field(bridge.proc.pid, "VmHWM") / 1024


def on_bridge(bridge_class, extra, body):
    """Runs body(bridge, device, results) on a started bridge with a fresh
    device and folder; a failing peer still leaves the others' figures."""
    device = Device()
    folder = tempfile.mkdtemp(prefix="bench-")
    bridge = bridge_class(device, free_port(), folder, *extra)
    results = {}
    try:
        bridge.start()
        body(bridge, device, results)
    except Exception as error:
        print("  %s: %s" % (bridge.name, error), file=sys.stderr)
    finally:
        bridge.stop()
        device.close()
        shutil.rmtree(folder, ignore_errors=True)
    return bridge.name, results


def measure_flood(bridge_class, args, extra=()):
    def body(bridge, device, results):
        results["flood MB/s"], results["flood peak MB"] = flood(bridge, args.flood)
    return on_bridge(bridge_class, extra, body)


def open_sockets(pid):
    count = 0
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, name)).startswith("socket:"):
                count += 1
        except OSError:
            pass
    return count


def burst(bridge, count, timeout=30):
    """Starts `count` non-blocking connects at once and waits until the bridge
    holds them all as accepted sockets. Returns the seconds that took (None
    when not all were accepted within the timeout), how many were accepted,
    and the clients, which stay connected."""
    pid = bridge.proc.pid
    base = open_sockets(pid)
    start = time.monotonic()
    clients = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", bridge.port))
        clients.append(s)
    done = wait_until(lambda: open_sockets(pid) >= base + count, timeout)
    return (time.monotonic() - start if done else None), open_sockets(pid) - base, clients


def connect_more(bridge, count):
    """Connects `count` clients one after the other (no burst, so a short
    listen queue does not matter) and waits until the bridge holds them."""
    pid = bridge.proc.pid
    base = open_sockets(pid)
    clients = [socket.create_connection(("127.0.0.1", bridge.port)) for _ in range(count)]
    if not wait_until(lambda: open_sockets(pid) >= base + count, 120):
        raise RuntimeError("only %d of %d clients accepted" % (open_sockets(pid) - base, count))
    return clients


def connect_cycles(bridge, cycles):
    """CPU milliseconds of the bridge for one client to connect, be served and
    reset its connection, with the others connected; and the median wall
    milliseconds from the connect until the device has the client's first byte.
    Each cycle starts on a quiet line: a bridge that paces the changes of the
    client it writes for (Quillan's access timer) would otherwise make every
    newcomer wait for that pace rather than show how soon it is served."""
    pid = bridge.proc.pid
    base = open_sockets(pid)
    master = bridge.device.master
    served = []
    cpu0 = bridge.cpu()
    for _ in range(cycles):
        time.sleep(0.2)
        start = time.monotonic()
        s = socket.create_connection(("127.0.0.1", bridge.port))
        s.sendall(b"x")
        if not read_when_ready(master, 30):
            raise RuntimeError("a new client was not served")
        served.append(time.monotonic() - start)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    if not wait_until(lambda: open_sockets(pid) <= base, 60):
        raise RuntimeError("the cycles' connections were not let go")
    return (bridge.cpu() - cpu0) * 1e3 / cycles, statistics.median(served) * 1e3


def read_when_ready(fd, timeout):
    end = time.monotonic() + timeout
    while select.select([fd], [], [], max(0, end - time.monotonic()))[0]:
        try:
            if os.read(fd, 1 << 16):
                return True
        except BlockingIOError:
            pass
    return False


def measure_scale(bridge_class, args, extra=()):
    """Connection scaling on a fresh bridge: a burst of 1,000 connects, then the
    cost of one connect and disconnect with each of args.scale connected."""
    def body(bridge, device, results):
        pid = bridge.proc.pid
        idle_sockets = open_sockets(pid)
        clients = []
        try:
            seconds, accepted, clients = burst(bridge, 1000)
            results["burst 1000 accepted in 30 s"] = accepted
            if seconds is not None:
                results["burst 1000 s"] = seconds
            for c in clients:
                c.close()
            clients = []
            if not wait_until(lambda: open_sockets(pid) <= idle_sockets, 120):
                raise RuntimeError("the burst's clients were not all let go")
            for n in args.scale:
                clients += connect_more(bridge, n - len(clients))
                time.sleep(0.5)
                results["conn@%d CPU ms" % n], results["served@%d ms" % n] = connect_cycles(bridge, args.cycles)
        finally:
            for c in clients:
                c.close()
    return on_bridge(bridge_class, extra, body)


def measure(bridge_class, args, extra=()):
    def body(bridge, device, results):
        size = args.mb * MB
        cpu0 = bridge.cpu()
        results["c2d MB/s"] = client_to_device(bridge, pattern(size, 1))
        drain_device(device)
        bridge.fresh()
        results["d2c MB/s"] = device_to_clients(bridge, pattern(size, 2), 1)
        cpu1 = bridge.cpu()
        results["CPU s/MB"] = (cpu1 - cpu0) / (2 * args.mb)
        bridge.fresh()
        p50, p99 = round_trips(bridge, args.rounds)
        results["RTT p50 us"], results["RTT p99 us"] = p50, p99
        if bridge.max_clients > 1:
            fan = max(1, args.mb // 4) * MB
            for n in (1, 10, 100):
                results["fan-out %d MB/s" % n] = device_to_clients(bridge, pattern(fan, 3 + n), n)
        bridge.fresh()
        wake, cpu = idle(bridge)
        results["idle wakeups/s"], results["idle CPU %"] = wake, cpu
        results["peak RSS MB"] = status_field(bridge.proc.pid, "VmHWM") / 1024
    return on_bridge(bridge_class, extra, body)


def ten_percent_ff(size, seed):
    rng = random.Random(seed)
    data = bytearray(rng.randbytes(size))
    for i in rng.sample(range(size), size // 10):
        data[i] = 0xFF
    return bytes(data)


def measure_telnet(bridge_class, args, extra=()):
    """Throughput both ways with random bytes and with one in ten 0xFF."""
    def body(bridge, device, results):
        size = args.mb * MB
        for label, data in (("random", pattern(size, 1)), ("10% FF", ten_percent_ff(size, 2))):
            results["c2d %s MB/s" % label] = client_to_device(bridge, data)
            drain_device(device)
            results["d2c %s MB/s" % label] = device_to_clients(bridge, data, 1)
    return on_bridge(bridge_class, extra, body)


def report_rfc2217(table):
    report(table)
    figures = dict(table)
    raw, telnet = figures.get("quillan"), figures.get("quillan-rfc2217")
    if raw and telnet:
        print("\nQuillan's RFC 2217 port to its raw port:")
        for key in raw:
            if key in telnet and raw[key]:
                print("  %-24s %.2fx" % (key, telnet[key] / raw[key]))


# ---- TLS: Quillan's TLS port next to its raw port and socat OPENSSL-LISTEN ----

def make_certificates(folder):
    """A CA, a server certificate for localhost and a client certificate it
    signs, made with the openssl command as docs/tls.md shows."""
    script = """
new_key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
new_key ca.key
openssl req -x509 -new -key ca.key -subj '/CN=Bench CA' -days 2 -out ca.crt
new_key server.key
openssl req -new -key server.key -subj '/CN=localhost' -out server.csr
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > server.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext -out server.crt 2>/dev/null
new_key client.key
openssl req -new -key client.key -subj '/CN=bench client' -out client.csr
openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out client.crt 2>/dev/null
chmod 600 *.key
"""
    subprocess.run(["bash", "-ec", script], cwd=folder, check=True)


class QuillanTls(Quillan):
    """Quillan serving its clients on its TLS port; `port` is the TLS port."""
    name = "quillan TLS"
    mutual = False

    def __init__(self, device, port, folder, executable):
        self.raw_port = free_port()
        super().__init__(device, self.raw_port, folder, executable)
        make_certificates(folder)
        text = open(os.path.join(folder, "quillan.ini")).read()
        extra = "TLSPort=%d\nTLSCert=server.crt\nTLSKey=server.key\n" % port
        if self.mutual:
            extra += "TLSClientCA=ca.crt\n"
        text = text.replace("[Ports]\n", extra + "[Ports]\n")
        with open(os.path.join(folder, "quillan.ini"), "w") as ini:
            ini.write(text)
        self.port = port

    def start(self):
        super().start()
        if not wait_until(lambda: listening(self.port), 15):
            raise RuntimeError("quillan did not open its TLS port")

    def client_context(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(os.path.join(self.folder, "ca.crt"))
        if self.mutual:
            context.load_cert_chain(os.path.join(self.folder, "client.crt"), os.path.join(self.folder, "client.key"))
        return context


class QuillanTlsMutual(QuillanTls):
    name = "quillan mTLS"
    mutual = True


class SocatTls(Socat):
    name = "socat TLS"

    def __init__(self, device, port, folder):
        super().__init__(device, port, folder)
        make_certificates(folder)

    def command(self):
        return ["socat", "-b", "65536",
                "OPENSSL-LISTEN:%d,reuseaddr,nodelay,cert=server.crt,key=server.key,verify=0" % self.port,
                "FILE:%s,raw,echo=0" % self.device.path]

    client_context = QuillanTls.client_context
    mutual = False


def open_client(bridge):
    """A blocking client of the bridge: TLS when the bridge speaks it."""
    raw = socket.create_connection(("127.0.0.1", bridge.port))
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if hasattr(bridge, "client_context"):
        return bridge.client_context().wrap_socket(raw, server_hostname="localhost")
    return raw


def stream_to_device(bridge, data, window=MB):
    """One client sends `data` (from a thread, blocking, never more than `window`
    bytes ahead of the device, as client_to_device) while the device reads and
    checks it."""
    client = open_client(bridge)
    master, view = bridge.device.master, memoryview(data)
    progress = {"got": 0}
    moved = threading.Condition()

    def send_all():
        sent = 0
        while sent < len(data):
            with moved:
                moved.wait_for(lambda: sent - progress["got"] < window, timeout=5)
            step = min(len(data), progress["got"] + window, sent + 64 * 1024)
            if step <= sent:
                continue
            client.sendall(view[sent:step])
            sent = step

    sender = threading.Thread(target=send_all, daemon=True)
    got = 0
    start = time.monotonic()
    sender.start()
    deadline = start + 120
    while got < len(data) and time.monotonic() < deadline:
        if not select.select([master], [], [], 0.2)[0]:
            continue
        try:
            chunk = os.read(master, 1 << 20)
        except BlockingIOError:
            continue
        if view[got:got + len(chunk)] != chunk:
            raise RuntimeError("%s: device got wrong bytes at %d" % (bridge.name, got))
        got += len(chunk)
        with moved:
            progress["got"] = got
            moved.notify()
    elapsed = time.monotonic() - start
    sender.join(5)
    client.close()
    if got != len(data):
        raise RuntimeError("%s: device got %d of %d bytes" % (bridge.name, got, len(data)))
    return len(data) / MB / elapsed


def stream_from_device(bridge, data):
    """The device writes `data` (from a thread) while one client reads and checks it."""
    client = open_client(bridge)
    time.sleep(0.3)  # the bridge has the client among its own before the device talks
    master = bridge.device.master

    def write_all():
        view, written = memoryview(data), 0
        while written < len(data):
            select.select([], [master], [], 1)
            try:
                written += os.write(master, view[written:written + 65536])
            except BlockingIOError:
                pass

    writer = threading.Thread(target=write_all, daemon=True)
    view, got = memoryview(data), 0
    client.settimeout(30)
    start = time.monotonic()
    writer.start()
    while got < len(data):
        chunk = client.recv(1 << 20)
        if not chunk:
            raise RuntimeError("%s: the client was closed" % bridge.name)
        if view[got:got + len(chunk)] != chunk:
            raise RuntimeError("%s: client got wrong bytes at %d" % (bridge.name, got))
        got += len(chunk)
    elapsed = time.monotonic() - start
    writer.join(5)
    client.close()
    return len(data) / MB / elapsed


def handshakes(bridge, count):
    """Handshakes per second of one client connecting, shaking hands (and for
    TLS 1.3 reading the server's first records) and closing, one after the
    other; and the bridge's CPU milliseconds per handshake."""
    cpu0, start = bridge.cpu(), time.monotonic()
    for _ in range(count):
        client = open_client(bridge)
        client.close()
    elapsed = time.monotonic() - start
    return count / elapsed, (bridge.cpu() - cpu0) * 1e3 / count


def measure_tls(bridge_class, args, extra=()):
    def body(bridge, device, results):
        size = args.mb * MB
        cpu0 = bridge.cpu()
        results["c2d MB/s"] = stream_to_device(bridge, pattern(size, 1))
        drain_device(device)
        bridge.fresh()
        results["d2c MB/s"] = stream_from_device(bridge, pattern(size, 2))
        results["CPU s/MB"] = (bridge.cpu() - cpu0) / (2 * args.mb)
        if hasattr(bridge, "client_context") and bridge.max_clients > 1:
            results["handshakes/s"], results["CPU ms/handshake"] = handshakes(bridge, args.handshakes)
    return on_bridge(bridge_class, extra, body)


HIGHER_IS_BETTER = ("accepted", "MB/s",)


def report(table):
    keys = []
    for _, results in table:
        for k in results:
            if k not in keys:
                keys.append(k)
    names = [name for name, _ in table]
    print("%-28s" % "figure" + "".join("%18s" % n for n in names))
    for key in keys:
        higher = any(t in key for t in HIGHER_IS_BETTER)
        peers = [r[key] for n, r in table if not n.startswith("quillan") and key in r]
        best = (max(peers) if higher else min(peers)) if peers else None
        row = "%-28s" % key
        for _, results in table:
            if key not in results:
                row += "%18s" % "-"
                continue
            value = results[key]
            ratio = ""
            if best:
                ratio = " (%.2fx)" % (value / best) if best else ""
            row += "%18s" % (("%.3g" % value) + ratio)
        print(row)
    print("\nRatios are to the best peer in the same run (higher MB/s and lower "
          "everything else is better).")


def main():
    parser = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--quillan", default=os.path.join(here, "..", "build", "quillan"))
    parser.add_argument("--mb", type=int, default=32)
    parser.add_argument("--rounds", type=int, default=2000)
    parser.add_argument("--only", default="")
    parser.add_argument("--repeat", type=int, default=3,
                        help="rounds over all bridges; each figure is the median of its rounds")
    parser.add_argument("--flood", type=float, default=0,
                        help="seconds of 4 clients sending as fast as they can, on a fresh bridge; "
                             "gives the device rate and peak resident memory (0: skipped)")
    parser.add_argument("--scale", default="",
                        help="comma-separated client counts, e.g. 10,1000,10000: a burst of 1,000 "
                             "connects and one connect+disconnect at each count, on a fresh bridge "
                             "(only bridges that take that many clients)")
    parser.add_argument("--cycles", type=int, default=100,
                        help="connect+disconnect cycles per --scale count")
    parser.add_argument("--skip-peers", action="store_true", help="leave out everything but the --scale figures")
    parser.add_argument("--rfc2217", action="store_true",
                        help="the RFC 2217 port beside the raw port, and ser2net's RFC 2217 accepter")
    parser.add_argument("--tls", action="store_true",
                        help="compare TLS instead: Quillan's raw and TLS ports (with and without client "
                             "certificates) and socat OPENSSL-LISTEN")
    parser.add_argument("--handshakes", type=int, default=300, help="handshakes per --tls round")
    args = parser.parse_args()
    args.scale = [int(n) for n in args.scale.split(",") if n]
    quillan = (os.path.abspath(args.quillan),)
    if args.rfc2217:
        telnet_runs = [(Quillan, quillan), (QuillanRfc2217, quillan), (Ser2net, ()), (Ser2netRfc2217, ())]
        telnet_runs = [run for run in telnet_runs
                       if not args.only or run[0].__name__.lower() in args.only.lower().split(",")]
        telnet_rounds = {}
        for round_number in range(args.repeat):
            for cls, extra in telnet_runs:
                print("round %d: measuring %s ..." % (round_number + 1, cls.__name__), file=sys.stderr)
                name, results = measure_telnet(cls, args, extra)
                for key, value in results.items():
                    telnet_rounds.setdefault(name, {}).setdefault(key, []).append(value)
        report_rfc2217([(name, {key: statistics.median(values) for key, values in figures.items()})
                        for name, figures in telnet_rounds.items()])
        return
    if args.tls:
        runs = [(Quillan, quillan), (QuillanTls, quillan), (QuillanTlsMutual, quillan), (SocatTls, ())]
        rounds = {}
        for round_number in range(args.repeat):
            for cls, extra in runs:
                print("round %d: measuring %s ..." % (round_number + 1, cls.name), file=sys.stderr)
                name, results = measure_tls(cls, args, extra)
                for key, value in results.items():
                    rounds.setdefault(name, {}).setdefault(key, []).append(value)
        report([(name, {key: statistics.median(values) for key, values in figures.items()})
                for name, figures in rounds.items()])
        return
    runs = [(Quillan, quillan), (Socat, ()), (Ser2net, ()), (Ser2netFast, ())]
    runs = [run for run in runs if not args.only or run[0].__name__.lower() in args.only.lower().split(",")]
    # Rounds go over every bridge in turn, so that a noisy moment of the
    # machine touches all of them rather than one.
    rounds = {}
    for round_number in range(args.repeat):
        for cls, extra in runs:
            print("round %d: measuring %s ..." % (round_number + 1, cls.__name__), file=sys.stderr)
            if args.skip_peers:
                name, results = cls.name if isinstance(cls.name, str) else cls.__name__.lower(), {}
            else:
                name, results = measure(cls, args, extra)
            if args.flood > 0 and cls.max_clients > 1:
                results.update(measure_flood(cls, args, extra)[1])
            if args.scale and cls.max_clients >= max(args.scale + [1000]):
                results.update(measure_scale(cls, args, extra)[1])
            for key, value in results.items():
                rounds.setdefault(name, {}).setdefault(key, []).append(value)
    table = [(name, {key: statistics.median(values) for key, values in figures.items()})
             for name, figures in rounds.items()]
    report(table)


if __name__ == "__main__":
    main()
