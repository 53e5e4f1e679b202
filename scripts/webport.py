"""For the measuring scripts: a relay-server in a fresh directory with a [websocket] port."""
import contextlib
import os
import socket
import subprocess
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def web_server(server, table):
    """Starts `server` with `table` (the [websocket] lines after listen) on a free loopback
    port in a fresh directory; yields (process, port, directory) and stops it afterwards."""
    with tempfile.TemporaryDirectory() as work:
        # The first start writes the identity; the second serves.
        first = subprocess.Popen([server], cwd=work, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        while not os.path.exists(os.path.join(work, "configuration.toml")):
            time.sleep(0.05)
        time.sleep(0.5)  # written whole: it is renamed into place
        first.terminate()
        first.wait()
        port = free_port()
        with open(os.path.join(work, "configuration.toml"), "a") as config:
            config.write(f'[websocket]\nlisten = "127.0.0.1:{port}"\n{table}')
        process = subprocess.Popen([server], cwd=work, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            yield process, port, work
        finally:
            process.terminate()
            process.wait()
