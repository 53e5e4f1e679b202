#!/usr/bin/env python3
"""Whether a crowd from one address keeps another address from the page.

Starts SERVER (default build/relay-server) in a fresh directory with a [websocket] port
serving web/dist, then, from 127.0.0.1: 400 idle connections; then 256 connections that ask
for the application script and never read. Under each crowd, five page loads (GET /) from
127.0.0.2, each with its status and time. Needs port 8081 free (run it in a network
namespace beside other servers: unshare -n, then ip link set lo up).
"""
import os
import socket
import time

from webport import web_server

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
server = os.path.abspath(os.environ.get("SERVER", os.path.join(root, "build/relay-server")))
dist = os.path.join(root, "web/dist")
app = next(f for f in sorted(os.listdir(dist)) if f.startswith("app") and f.endswith(".js"))


def connect(source, port, window=0):
    s = socket.socket()
    if window:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def page_load(port):
    start = time.monotonic()
    try:
        s = connect("127.0.0.2", port)
        s.settimeout(30)
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
        s.close()
        status = answer.split(b"\r\n", 1)[0].decode() or "dropped"
    except OSError as error:
        status = f"failed: {error.strerror}"
    return status, (time.monotonic() - start) * 1000


def resident(pid):
    with open(f"/proc/{pid}/status") as status:
        line = next(l for l in status if l.startswith("VmRSS:"))
    return int(line.split()[1]) / 1024


def measure(name, port):
    for _ in range(5):
        status, ms = page_load(port)
        print(f"{name:40} {status:28} {ms:8.1f} ms")
        time.sleep(0.2)


with web_server(server, f'web_root = "{dist}"\n') as (process, port, _):
    print(f"server {server}")
    idle = [connect("127.0.0.1", port) for _ in range(400)]
    time.sleep(0.5)
    measure("400 idle connections from 127.0.0.1", port)
    for s in idle:
        s.close()
    time.sleep(1)
    quiet = resident(process.pid)
    stalled = []
    for _ in range(256):
        s = connect("127.0.0.1", port, 4096)
        s.sendall(f"GET /{app} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        stalled.append(s)
    time.sleep(0.5)
    measure("256 never reading /" + app[:12], port)
    print(f"server resident with them: {resident(process.pid):.1f} MB "
          f"(before them: {quiet:.1f} MB)")
    for s in stalled:
        s.close()
