#!/usr/bin/env python3
"""CPU time of the program per TLS handshake on its mutual-TLS port.

The program runs with a pseudo-terminal as its device and its TLS port
asking for client certificates from a test authority. Clients (Python's ssl
module) make --handshakes handshakes each with:

  normal   a client certificate under one intermediate authority (accepted)
  deep     a chain of --depth certificates, each the issuer of the next
           (refused)
  wide     the client certificate and one intermediate followed by
           --depth - 2 unrelated authorities (refused)

The figure is the program's CPU time (user + system, from /proc) over the
handshakes, divided by their number: median (minimum-maximum) of --repeat
rounds. Give several programs to compare them (a build before and after a
change):

    python3 bench/tls_handshake.py build/quillan [/path/to/other/quillan ...] [--depth 131]

Needs the openssl command (Debian package openssl).
"""

import argparse
import os
import pty
import shutil
import signal
import socket
import ssl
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


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificate(folder, name, issuer=None, authority=True):
    """An EC P-256 key and certificate name.key/name.crt, signed by issuer
    (a name made before) or by itself."""
    key, crt = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".crt")
    extensions = os.path.join(folder, name + ".ext")
    with open(extensions, "w") as f:
        f.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n" if authority
                else "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost\n")
    openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key)
    os.chmod(key, 0o600)
    if issuer is None:
        openssl("req", "-x509", "-new", "-key", key, "-out", crt, "-days", "2", "-subj", "/CN=" + name,
                "-extensions", "v3", "-config", config(folder, extensions))
    else:
        request = os.path.join(folder, name + ".csr")
        openssl("req", "-new", "-key", key, "-out", request, "-subj", "/CN=" + name)
        openssl("x509", "-req", "-in", request, "-CA", os.path.join(folder, issuer + ".crt"),
                "-CAkey", os.path.join(folder, issuer + ".key"), "-CAcreateserial", "-out", crt, "-days", "2",
                "-extfile", extensions)
    return crt


def config(folder, extensions):
    path = os.path.join(folder, "req.cnf")
    with open(path, "w") as f, open(extensions) as e:
        f.write("[req]\ndistinguished_name=dn\n[dn]\n[v3]\n" + e.read())
    return path


def read(path):
    with open(path) as f:
        return f.read()


def make_pki(folder, depth):
    """The server's certificate and the three clients' chain files."""
    make_certificate(folder, "root")
    make_certificate(folder, "server", "root", authority=False)
    make_certificate(folder, "issuing", "root")
    make_certificate(folder, "alice", "issuing", authority=False)
    chains = {"normal": [read(os.path.join(folder, n + ".crt")) for n in ("alice", "issuing")]}
    # root -> level1 -> ... -> level(depth-2) -> bob: depth certificates sent.
    issuer = "root"
    levels = []
    for level in range(1, depth - 1):
        make_certificate(folder, f"level{level}", issuer)
        levels.append(f"level{level}")
        issuer = f"level{level}"
    make_certificate(folder, "bob", issuer, authority=False)
    chains["deep"] = [read(os.path.join(folder, n + ".crt")) for n in ["bob"] + levels[::-1]]
    strangers = []
    for number in range(depth - 2):
        make_certificate(folder, f"stranger{number}")
        strangers.append(f"stranger{number}")
    chains["wide"] = chains["normal"] + [read(os.path.join(folder, n + ".crt")) for n in strangers]
    files = {}
    for kind, pems in chains.items():
        path = os.path.join(folder, kind + ".pem")
        with open(path, "w") as f:
            f.write("".join(pems))
        files[kind] = (path, os.path.join(folder, {"normal": "alice", "deep": "bob", "wide": "alice"}[kind] + ".key"))
    return files


def handshake(port, chain, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.load_cert_chain(chain, key)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as tls:
                # TLS 1.3 tells a refused client certificate after the
                # handshake: a read shows whether the server kept the
                # connection.
                tls.settimeout(0.5)
                try:
                    return tls.recv(1) != b""
                except socket.timeout:
                    return True
    except (OSError, ssl.SSLError):
        return False


def one_round(program, pki, kind, handshakes):
    folder = tempfile.mkdtemp(prefix="quillan-tls-bench-")
    master, slave = pty.openpty()
    tty.setraw(master)
    try:
        exe = os.path.join(folder, "quillan")
        shutil.copy(program, exe)
        for name in ("server.crt", "server.key", "root.crt"):
            shutil.copy(os.path.join(pki["folder"], name), folder)
        os.chmod(os.path.join(folder, "server.key"), 0o600)
        port, tls_port = free_port(), free_port()
        with open(os.path.join(folder, "quillan.ini"), "w") as f:
            f.write(f"[General]\nCOMPort=0\nBaudrate=12\nTDMA=0\nPort={port}\nConnect=1\nHidden=1\n"
                    f"TLSPort={tls_port}\nTLSCert=server.crt\nTLSKey=server.key\nTLSClientCA=root.crt\n"
                    f"[Ports]\nCOM1={os.ttyname(slave)}\n")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        proc = subprocess.Popen([exe], cwd=folder, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            while True:
                try:
                    socket.create_connection(("127.0.0.1", tls_port), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline or proc.poll() is not None:
                        raise RuntimeError("the program did not start")
                    time.sleep(0.01)
            chain, key = pki[kind]
            # Warm-up: the first handshake is not counted.
            accepted = handshake(tls_port, chain, key)
            before = cpu_seconds(proc.pid)
            for _ in range(handshakes):
                handshake(tls_port, chain, key)
            after = cpu_seconds(proc.pid)
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=10)
        return (after - before) / handshakes * 1000, accepted
    finally:
        os.close(master)
        os.close(slave)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("programs", nargs="+")
    parser.add_argument("--depth", type=int, default=131, help="certificates the deep and wide clients send")
    parser.add_argument("--handshakes", type=int, default=50)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="quillan-tls-pki-")
    try:
        pki = make_pki(folder, args.depth)
        pki["folder"] = folder
        for kind in ("normal", "deep", "wide"):
            for program in args.programs:
                rounds = [one_round(program, pki, kind, args.handshakes) for _ in range(args.repeat)]
                figures = [ms for ms, _ in rounds]
                print(f"{program}, {kind} chain ({len(read(pki[kind][0]).split('BEGIN CERT')) - 1} certificates, "
                      f"{'accepted' if rounds[0][1] else 'refused'}): CPU per handshake "
                      f"{statistics.median(figures):.2f} ms ({min(figures):.2f}-{max(figures):.2f})")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
