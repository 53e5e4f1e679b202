#!/usr/bin/env python3
"""What a TLS handshake costs the relay's loop thread on its web port.

For each kind of certificate (RSA 2048 and ECDSA P-256, made with openssl), starts SERVER
(default build/relay-server) with a [websocket] port under that certificate, then makes
COUNT (default 500) fresh TLS connections one after another, each asking for /server-key,
and reads the server's CPU time from /proc before and after. Prints the server's CPU per
connection (handshake and one small answer) and the handshakes one core could do per second.
Needs port 8081 free (unshare -n, then ip link set lo up, beside other servers).
"""
import os
import socket
import ssl
import subprocess
import tempfile
import time

from webport import web_server

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
server = os.path.abspath(os.environ.get("SERVER", os.path.join(root, "build/relay-server")))
count = int(os.environ.get("COUNT", "500"))
ticks = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks


def run(kind, key_arguments):
    with tempfile.TemporaryDirectory() as keys:
        subprocess.run(["openssl", "req", "-x509", *key_arguments, "-nodes", "-keyout", "key.pem",
                        "-out", "cert.pem", "-days", "2", "-subj", "/CN=localhost"],
                       cwd=keys, check=True, capture_output=True)
        table = f'tls_cert = "{keys}/cert.pem"\ntls_key = "{keys}/key.pem"\n'
        with web_server(server, table) as (process, port, _):
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            before = cpu_seconds(process.pid)
            start = time.monotonic()
            for _ in range(count):
                with socket.create_connection(("127.0.0.1", port)) as raw:
                    with context.wrap_socket(raw, server_hostname="localhost") as tls:
                        tls.sendall(b"GET /server-key HTTP/1.1\r\nHost: x\r\n"
                                    b"Connection: close\r\n\r\n")
                        while tls.recv(4096):
                            pass
            elapsed = time.monotonic() - start
            used = cpu_seconds(process.pid) - before
            print(f"{kind:12} {used / count * 1e6:8.0f} us of server CPU per connection, "
                  f"{count / used:6.0f} per second on one core "
                  f"({count / elapsed:.0f} per second here)")


print(f"server {server}, {count} connections each")
run("RSA 2048", ["-newkey", "rsa:2048"])
run("ECDSA P-256", ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"])
