#!/usr/bin/python3
"""Captures real exchanges as the fuzz targets' starting inputs.

Each input is the byte stream a real peer sent, as it arrived, recorded by a
loopback proxy (or listener) between the peer and a real server:

  telnet_server, comport   pyserial 3.5's rfc2217 client opening and using a
                           port of ser2net's RFC 2217 accepter (what the
                           client sent), and what ser2net sent back
  tls                      openssl s_client's and Python's ssl's ClientHello
                           and whole sessions with openssl s_server (TLS 1.3
                           and 1.2, with and without a client certificate)
  metrics                  curl's requests (HTTP/1.1, HTTP/1.0, a HEAD) and a
                           real Prometheus scrape

    /usr/bin/python3 tests/fuzz/capture.py [tests/fuzz/corpus]

Needs ser2net, python3-serial, openssl, curl and prometheus (Debian packages
of the same names). Loopback only.
"""

import os
import pty
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty

CORPUS = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def save(target, name, data):
    if not data:
        raise RuntimeError(f"{target}/{name}: nothing was captured")
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
    print(f"{target}/{name}: {len(data)} bytes")


class Proxy:
    """Forwards one connection at a time to 127.0.0.1:target and records
    both directions of each (to_server, to_client)."""

    def __init__(self, target):
        self.target = target
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sessions = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target))
            session = [bytearray(), bytearray(), threading.Event(), threading.Event()]
            self.sessions.append(session)
            threading.Thread(target=self.pump, args=(client, server, session[0], session[2]), daemon=True).start()
            threading.Thread(target=self.pump, args=(server, client, session[1], session[3]), daemon=True).start()

    @staticmethod
    def pump(source, sink, record, done):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                record += data
                sink.sendall(data)
        except OSError:
            pass
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        done.set()

    def last(self, timeout=5):
        session = self.sessions[-1]
        session[2].wait(timeout)
        session[3].wait(timeout)
        return bytes(session[0]), bytes(session[1])


class Listener:
    """Records what the first connection sends until Until(bytes) holds or it
    goes quiet, then answers Answer and closes."""

    def __init__(self, answer=b"", until=None):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.answer, self.until = answer, until
        self.data = b""
        self.done = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        connection, _ = self.listener.accept()
        connection.settimeout(1.0)
        try:
            while not (self.until and self.until(self.data)):
                chunk = connection.recv(65536)
                if not chunk:
                    break
                self.data += chunk
        except OSError:
            pass
        try:
            connection.sendall(self.answer)
        except OSError:
            pass
        connection.close()
        self.done.set()


def rfc2217(folder):
    sys.path.insert(0, "/usr/lib/python3/dist-packages")
    import serial

    master, slave = pty.openpty()
    tty.setraw(master)
    port = free_port()
    config = os.path.join(folder, "ser2net.yaml")
    with open(config, "w") as f:
        f.write("connection: &c\n  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n"
                "  connector: serialdev,%s,9600n81,local\n" % (port, os.ttyname(slave)))
    ser2net = subprocess.Popen(["ser2net", "-n", "-d", "-c", config, "-P", os.path.join(folder, "pid")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(port)
        proxy = Proxy(port)
        # The opening alone, then a session that changes the line, sends data
        # with 0xFF in it, asks for the modem lines and purges.
        for name, url, use in (("pyserial-open", "?ign_set_control", False), ("pyserial-session", "?ign_set_control", True),
                               ("pyserial-poll-modem", "?ign_set_control&poll_modem", True)):
            s = serial.serial_for_url("rfc2217://127.0.0.1:%d%s" % (proxy.port, url), baudrate=9600, timeout=1)
            if use:
                s.baudrate = 115200
                s.bytesize = 7
                s.parity = "E"
                s.stopbits = 2
                s.rtscts = True
                s.rtscts = False
                s.xonxoff = True
                s.dtr = False
                s.rts = False
                s.break_condition = True
                s.break_condition = False
                s.write(b"data \xff\xff \x00\r\n\r\x00 end")
                os.write(master, b"from the device \xff\r\n")
                s.read(10)
                try:
                    _ = (s.cts, s.dsr, s.ri, s.cd)
                except serial.SerialException:
                    pass  # a pseudo-terminal has no modem lines to tell
                s.reset_input_buffer()
                s.reset_output_buffer()
                s.timeout = 2
            s.close()
            to_server, to_client = proxy.last()
            save("telnet_server", name, to_server)
            save("comport", name, to_server)
            save("telnet_server", "ser2net-" + name, to_client)
    finally:
        ser2net.terminate()
        ser2net.wait()
        os.close(master)
        os.close(slave)


def tls(folder):
    key, cert = os.path.join(folder, "k.pem"), os.path.join(folder, "c.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The ClientHello alone, as the server's first read sees it.
    for name, extra in (("s_client-hello-tls13", []), ("s_client-hello-tls12", ["-tls1_2"])):
        listener = Listener(until=lambda data: len(data) >= 5 and len(data) >= 5 + int.from_bytes(data[3:5], "big"))
        subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % listener.port] + extra,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
        listener.done.wait(5)
        save("tls", name, listener.data)
    # Whole sessions: handshake, data both ways, close_notify.
    port = free_port()
    server = subprocess.Popen(["openssl", "s_server", "-accept", str(port), "-cert", cert, "-key", key,
                               "-verify", "1", "-CAfile", cert, "-quiet"],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(port)
        proxy = Proxy(port)
        for name, extra in (("s_client-session-tls13", []), ("s_client-session-tls12", ["-tls1_2"]),
                            ("s_client-session-client-cert", ["-cert", cert, "-key", key])):
            subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % proxy.port, "-quiet", "-no_ign_eof"] + extra,
                           input=b"data \xff\x00 through TLS\n", stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=10)
            to_server, _ = proxy.last()
            save("tls", name, to_server)
    finally:
        server.kill()
        server.wait()
    import ssl
    listener = Listener(until=lambda data: len(data) >= 5 and len(data) >= 5 + int.from_bytes(data[3:5], "big"))
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    try:
        with socket.create_connection(("127.0.0.1", listener.port)) as raw:
            context.wrap_socket(raw, server_hostname="localhost")
    except (OSError, ssl.SSLError):
        pass
    listener.done.wait(5)
    save("tls", "python-ssl-hello", listener.data)


def metrics(folder):
    answer = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: 8\r\n\r\nup 1\nx 1\n"
    complete = lambda data: b"\r\n\r\n" in data
    for name, extra in (("curl-http11", []), ("curl-http10", ["--http1.0"]), ("curl-head", ["-I"]),
                        ("curl-openmetrics", ["-H", "Accept: application/openmetrics-text; version=1.0.0"])):
        listener = Listener(answer, complete)
        subprocess.run(["curl", "-s", "-o", "/dev/null", "http://127.0.0.1:%d/metrics" % listener.port] + extra,
                       timeout=10)
        listener.done.wait(5)
        save("metrics", name, listener.data)
    listener = Listener(answer, complete)
    config = os.path.join(folder, "prometheus.yml")
    with open(config, "w") as f:
        f.write("scrape_configs:\n  - job_name: quillan\n    scrape_interval: 1s\n"
                "    static_configs:\n      - targets: ['127.0.0.1:%d']\n" % listener.port)
    prometheus = subprocess.Popen(["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + folder + "/data",
                                   "--web.listen-address=127.0.0.1:%d" % free_port()],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not listener.done.wait(30):
            raise RuntimeError("Prometheus did not scrape")
    finally:
        prometheus.terminate()
        prometheus.wait()
    save("metrics", "prometheus-scrape", listener.data)


def main():
    folder = tempfile.mkdtemp(prefix="quillan-capture-")
    try:
        rfc2217(folder)
        tls(folder)
        metrics(folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
