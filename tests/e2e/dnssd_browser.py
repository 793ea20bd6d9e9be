#!/usr/bin/python3
"""A DNS-SD browser over multicast (python-zeroconf), for the end-to-end test.

Runs in a network namespace of the test, bound to ADDRESS, and prints one
JSON line per event of the service types given: "add" with the resolved
addresses, port, TXT records and whether a TCP connection to the port
succeeded; "remove" with the name. Ends when its standard input closes.
Usage: dnssd_browser.py ADDRESS TYPE...
"""

import json
import socket
import sys
import threading

from zeroconf import ServiceBrowser, ServiceListener, Zeroconf

lock = threading.Lock()


def say(event):
    with lock:
        print(json.dumps(event), flush=True)


def reachable(address, port):
    try:
        with socket.create_connection((address, port), timeout=3):
            return True
    except OSError:
        return False


class Listener(ServiceListener):
    def add_service(self, zc, kind, name):
        # A loaded machine may answer late: asked again before giving up.
        info = None
        for _ in range(3):
            info = zc.get_service_info(kind, name, 5000)
            if info is not None:
                break
        if info is None:
            say({"event": "unresolved", "name": name})
            return
        addresses = [a for a in info.parsed_addresses() if ":" not in a]
        txt = {k.decode(errors="replace"): (v or b"").decode(errors="replace")
               for k, v in info.properties.items()}
        say({"event": "add", "name": name, "type": kind, "addresses": addresses, "port": info.port,
             "txt": txt, "reachable": bool(addresses) and reachable(addresses[0], info.port)})

    def remove_service(self, zc, kind, name):
        say({"event": "remove", "name": name, "type": kind})

    def update_service(self, zc, kind, name):
        self.add_service(zc, kind, name)


def main():
    zc = Zeroconf(interfaces=[sys.argv[1]])
    browsers = [ServiceBrowser(zc, kind + ".local.", Listener()) for kind in sys.argv[2:]]
    say({"event": "ready"})
    sys.stdin.read()
    for browser in browsers:
        browser.cancel()
    zc.close()


if __name__ == "__main__":
    main()
