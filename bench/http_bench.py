"""The program beside curl, fetching the same page from a local server: wall time, CPU time and peak
resident memory per run. Runs inside a private namespace (see run)."""

import gzip
import multiprocessing
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from netns import Nginx, setup_namespace  # noqa: E402

PROGRAM = sys.argv[1]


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


def serve(commands):
    """The server process: answers every connection with the current answer. It lives apart from the
    measuring process, so that no measured program starts as a fork of a process holding the pages."""
    current = {"answer": b""}
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 80))
    sock.listen(64)

    def handle(conn):
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            conn.sendall(current["answer"])
        except OSError:
            pass
        finally:
            conn.close()

    def accept():
        while True:
            conn, _ = sock.accept()
            threading.Thread(target=handle, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    while True:
        size, framing = commands.recv()
        current["answer"] = b""
        current["answer"] = answers(make_page(size))[framing]
        commands.send("ready")


ENV = {"PATH": "/usr/bin:/bin", "PLEASE_TRACE": "none"}


def measure(cmd, runs):
    """Median wall and CPU seconds over `runs` runs, and the largest peak resident size in KiB."""
    walls, cpus, rss = [], [], []
    devnull = os.open(os.devnull, os.O_WRONLY)
    actions = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]
    for _ in range(runs):
        start = time.monotonic()
        pid = os.posix_spawnp(cmd[0], cmd, ENV, file_actions=actions)
        _, _, usage = os.wait4(pid, 0)
        walls.append(time.monotonic() - start)
        cpus.append(usage.ru_utime + usage.ru_stime)
        # A spawned process counts its parent's size until it runs; GNU time is a small parent.
        with tempfile.NamedTemporaryFile("r") as out:
            pid = os.posix_spawnp("time", ["time", "-f", "%M", "-o", out.name] + cmd, ENV, file_actions=actions)
            os.wait4(pid, 0)
            rss.append(int(out.read().split()[-1]))
    os.close(devnull)
    return statistics.median(walls), statistics.median(cpus), max(rss)


def row(label, framing, tool, result):
    wall, cpu, kb = result
    print("%-9s %-8s %-6s %10.4f %10.4f %12.1f" % (label, framing, tool, wall, cpu, kb / 1024), flush=True)


def bench_https(work):
    """The program's whole run (a small page over HTTP, then the page over HTTPS) beside curl fetching the
    page over HTTPS, nginx on TLS 1.2 with one suite at a time, no compression; HTTP/1.1, then HTTP/2."""
    small = make_page(1024)
    for label, size, runs in (("1 KiB", 1024, 30), ("512 MiB", 512 * 1024 * 1024, 3)):
        path = os.path.join(work, "page-%d.html" % size)
        with open(path, "wb") as f:
            f.write(make_page(size))
        for suite, ciphers, h2 in (("aes-gcm", "ECDHE-RSA-AES128-GCM-SHA256", False),
                                   ("chacha", "ECDHE-RSA-CHACHA20-POLY1305", False),
                                   ("h2 gcm", "ECDHE-RSA-AES128-GCM-SHA256", True)):
            server = Nginx(work, small, page443=path, ciphers=ciphers, gzip=False, http2=h2)
            curl = ["curl", "-s", "-o", "/dev/null", "--http2" if h2 else "--http1.1", "https://example.com/"]
            try:
                row(label, suite, "please", measure([PROGRAM], runs))
                row(label, suite, "curl", measure(curl, runs))
            finally:
                server.stop()
        os.unlink(path)


def main():
    work = setup_namespace()
    print("%-9s %-8s %-6s %10s %10s %12s" % ("https", "suite", "tool", "wall s", "cpu s", "peak RSS MiB"))
    bench_https(work)
    print()
    commands, theirs = multiprocessing.Pipe()
    multiprocessing.Process(target=serve, args=(theirs,), daemon=True).start()
    print("%-9s %-8s %-6s %10s %10s %12s" % ("page", "framing", "tool", "wall s", "cpu s", "peak RSS MiB"))
    for size, runs in ((1024, 30), (512 * 1024 * 1024, 3)):
        for framing in ("length", "chunked", "gzip"):
            commands.send((size, framing))
            commands.recv()
            # The program's second fetch (https) fails at once here: no server on 443; it adds no
            # measurable time.
            tools = {
                "please": [PROGRAM],
                "curl": ["curl", "-s", "-o", "/dev/null", "--compressed", "http://example.com/"],
            }
            for tool, cmd in tools.items():
                row("1 KiB" if size == 1024 else "512 MiB", framing, tool, measure(cmd, runs))


main()
