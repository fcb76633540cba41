"""The program beside curl, fetching the same page from a local server: wall time, CPU time and peak
resident memory per run. Runs inside a private namespace (see run)."""

import gzip
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PROGRAM = sys.argv[1]


def setup_namespace():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp(prefix="bench-")
    for name, text in {"hosts": "127.0.0.1 localhost example.com\n", "nsswitch.conf": "hosts: files\n"}.items():
        path = os.path.join(work, name)
        with open(path, "w") as f:
            f.write(text)
        subprocess.run(["mount", "--bind", path, "/etc/" + name], check=True)


def make_page(size):
    head = b"<!doctype html>\n<html>\n<head>\n<title>Bench</title>\n</head>\n<body>\n"
    line = b"<p>The quick brown fox jumps over the lazy dog, again and again and again.</p>\n"
    body = bytearray(head)
    while len(body) < size:
        body += line
    return bytes(body[:size])


def answers(page):
    length = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(page) + page
    parts = [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"]
    step = 256 * 1024  # chunks of a common server's size
    for i in range(0, len(page), step):
        piece = page[i:i + step]
        parts.append(b"%x\r\n" % len(piece) + piece + b"\r\n")
    parts.append(b"0\r\n\r\n")
    chunked = b"".join(parts)
    z = gzip.compress(page, compresslevel=6)
    gz = b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(z) + z
    return {"length": length, "chunked": chunked, "gzip": gz}


class Server:
    def __init__(self):
        self.answer = b""
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 80))
        self.sock.listen(64)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.sock.accept()
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            conn.sendall(self.answer)
        except OSError:
            pass
        finally:
            conn.close()


def measure(cmd, runs):
    """Median wall and CPU seconds, and the largest peak resident size in KiB, over `runs` runs."""
    walls, cpus, rss = [], [], []
    for _ in range(runs):
        start = time.monotonic()
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             env={"PATH": "/usr/bin:/bin", "PLEASE_TRACE": "none"})
        _, _, usage = os.wait4(p.pid, 0)
        walls.append(time.monotonic() - start)
        cpus.append(usage.ru_utime + usage.ru_stime)
        rss.append(usage.ru_maxrss)
    return statistics.median(walls), statistics.median(cpus), max(rss)


def main():
    setup_namespace()
    server = Server()
    print("%-9s %-8s %-6s %10s %10s %12s" % ("page", "framing", "tool", "wall s", "cpu s", "peak RSS MiB"))
    for size, runs in ((1024, 30), (512 * 1024 * 1024, 3)):
        page = make_page(size)
        for framing, answer in answers(page).items():
            server.answer = answer
            # The program's second fetch (https) fails at once here: no server on 443; it adds no
            # measurable time.
            tools = {
                "please": [PROGRAM],
                "curl": ["curl", "-s", "-o", "/dev/null", "--compressed", "http://example.com/"],
            }
            for tool, cmd in tools.items():
                wall, cpu, kb = measure(cmd, runs)
                label = "1 KiB" if size == 1024 else "512 MiB"
                print("%-9s %-8s %-6s %10.4f %10.4f %12.1f" % (label, framing, tool, wall, cpu, kb / 1024), flush=True)


main()
