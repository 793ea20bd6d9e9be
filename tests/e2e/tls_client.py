#!/usr/bin/env python3
"""A TLS client of the program's TLS port, with Python's ssl module, for the
end-to-end tests.

    tls_client.py PORT [--ca FILE] [--cert FILE --key FILE] [--host NAME]
                  [--send FILE] [--expect N] [--out FILE] [--timeout S]

Connects to 127.0.0.1:PORT and does the handshake, trusting exactly the
certificates in --ca (without --ca the server is not checked), showing
--cert/--key when given. Prints one line per step, flushed at once:
    CONNECTED <version> <subject CN of the server>
    SENT <n>            the bytes of --send went out
    RECEIVED <n>        --expect bytes came back (written to --out)
    FAILED <words>      the handshake or the connection failed, or the server
                        ended it before --expect bytes came (exit code 3)
Reading stops at --expect bytes, at the end of the connection, or after
--timeout seconds.
"""

import argparse
import socket
import ssl
import sys
import time


def say(text):
    print(text, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--ca")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--host", default="localhost")
    parser.add_argument("--send")
    parser.add_argument("--expect", type=int, default=0)
    parser.add_argument("--out")
    parser.add_argument("--timeout", type=float, default=20)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    if args.ca:
        context.load_verify_locations(cafile=args.ca)
    else:
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    if args.cert:
        context.load_cert_chain(args.cert, args.key)

    received = b""
    try:
        raw = socket.create_connection(("127.0.0.1", args.port), timeout=args.timeout)
        with context.wrap_socket(raw, server_hostname=args.host) as tls:
            peer = tls.getpeercert() or {}
            names = [value for rdn in peer.get("subject", ()) for key, value in rdn if key == "commonName"]
            say("CONNECTED %s %s" % (tls.version(), names[0] if names else "-"))
            if args.send:
                with open(args.send, "rb") as f:
                    data = f.read()
                tls.sendall(data)
                say("SENT %d" % len(data))
            end = time.monotonic() + args.timeout
            while len(received) < args.expect and time.monotonic() < end:
                tls.settimeout(max(0.01, end - time.monotonic()))
                chunk = tls.recv(65536)
                if not chunk:
                    break
                received += chunk
            if args.out:
                with open(args.out, "wb") as f:
                    f.write(received)
            if args.expect:
                say("RECEIVED %d" % len(received))
            if len(received) < args.expect and time.monotonic() < end:
                say("FAILED the server ended the connection")
                return 3
    except (OSError, ssl.SSLError) as error:
        say("FAILED %s" % error)
        return 3
    return 0


if __name__ == "__main__":
    sys.exit(main())
