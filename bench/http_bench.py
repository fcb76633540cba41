"""The program beside curl. Each run is the program's whole run, both fetches served: a page over HTTP,
then one over HTTPS; curl makes the same two fetches in one process. Per row: median wall time, CPU time
and context switches (voluntary and involuntary) of a run, and the largest peak resident memory. Runs
inside a private namespace (see run).

Usage: http_bench.py [--only WORD[,WORD...]]... [--runs N] [NAME=]PROGRAM...
Several programs are measured in turn within each row. --only keeps the rows that have every word of
one of its lists (sizes 1KiB and 512MiB, schemes, protocols h1 and h2, framings, suites)."""

import argparse
import gzip
import multiprocessing
import os
import socket
import ssl
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from netns import CHUNK, SYSTEM_BUNDLE, SYSTEM_DIR, Nginx, setup_namespace  # noqa: E402

SMALL = 1024
LARGE = 512 * 1024 * 1024
RUNS = {SMALL: 30, LARGE: 5}  # timed runs per tool in a row, unless told
RSS_RUNS = 3  # runs under GNU time per tool in a row, for the peak resident size


def size_word(size):
    return "1KiB" if size == SMALL else "512MiB"


def make_page(size):
    head = b"<!doctype html>\n<html>\n<head>\n<title>Bench</title>\n</head>\n<body>\n"
    line = b"<p>The quick brown fox jumps over the lazy dog, again and again and again.</p>\n"
    body = bytearray(head)
    while len(body) < size:
        body += line
    return bytes(body[:size])


def with_length(page, extra=b""):
    return b"HTTP/1.1 200 OK\r\n%sContent-Length: %d\r\n\r\n" % (extra, len(page)) + page


def answer(page, framing):
    if framing == "length":
        return with_length(page)
    if framing == "gzip":
        return with_length(gzip.compress(page, compresslevel=6), b"Content-Encoding: gzip\r\n")
    parts = [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"]
    for i in range(0, len(page), CHUNK):
        piece = page[i:i + CHUNK]
        parts.append(b"%x\r\n" % len(piece) + piece + b"\r\n")
    parts.append(b"0\r\n\r\n")
    return b"".join(parts)


def serve(commands, work):
    """The server process: on port 80 the current answer, on 443 (TLS 1.2) a small page with its length,
    for the program's second fetch. It lives apart from the measuring process, so that no measured
    program starts as a fork of a process holding the pages."""
    current = {"answer": b""}
    small = with_length(make_page(SMALL))
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.maximum_version = ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(os.path.join(work, "example.pem"), os.path.join(work, "example.key"))

    def handle(conn, secure):
        data = b""
        try:
            if secure:
                conn = tls.wrap_socket(conn, server_side=True)
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            conn.sendall(small if secure else current["answer"])
        except OSError:
            pass
        finally:
            conn.close()

    def accept(port, secure):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", port))
        sock.listen(64)
        while True:
            conn, _ = sock.accept()
            threading.Thread(target=handle, args=(conn, secure), daemon=True).start()

    threading.Thread(target=accept, args=(80, False), daemon=True).start()
    threading.Thread(target=accept, args=(443, True), daemon=True).start()
    while True:
        size, framing = commands.recv()
        current["answer"] = b""
        current["answer"] = answer(make_page(size), framing)
        commands.send("ready")


ENV = {"PATH": "/usr/bin:/bin", "PLEASE_TRACE": "none"}


class Bench:
    def __init__(self, programs, only, runs):
        self.programs = programs
        self.only = only
        self.runs = runs
        self.devnull = os.open(os.devnull, os.O_WRONLY)
        self.errors = tempfile.TemporaryFile()  # the last run's standard error, told when it fails

    def wanted(self, words):
        return not self.only or any(set(need) <= set(words) for need in self.only)

    def spawn(self, cmd):
        """Runs cmd once to its end: wall seconds, its rusage, and what it said on standard error when
        it failed (else None)."""
        self.errors.seek(0)
        self.errors.truncate()
        actions = [(os.POSIX_SPAWN_DUP2, self.devnull, 1), (os.POSIX_SPAWN_DUP2, self.errors.fileno(), 2)]
        start = time.monotonic()
        pid = os.posix_spawnp(cmd[0], cmd, ENV, file_actions=actions)
        _, status, usage = os.wait4(pid, 0)
        wall = time.monotonic() - start
        failure = None
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            self.errors.seek(0)
            said = self.errors.read(4096).decode(errors="replace").strip().split("\n")
            failure = "status %d: %s" % (code, said[0] if said else "")
        return wall, usage, failure

    def peak_kib(self, cmd):
        # A spawned process counts its parent's size until it runs; GNU time is a small parent.
        with tempfile.NamedTemporaryFile("r") as out:
            self.spawn(["time", "-f", "%M", "-o", out.name] + cmd)
            return int(out.read().split()[-1])

    def row(self, words, curl, size):
        """Measures every program and curl, taking turns run by run, so that a change in the machine's
        load falls on all of them alike; prints a line for each. Failed runs count apart: the figures
        are those of the runs that succeeded, and the line tells how many failed and why."""
        runs = self.runs or RUNS[size]
        tools = [(name, [path]) for name, path in self.programs] + [("curl", curl)]
        figures = {name: ([], [], []) for name, _ in tools}
        failures = {name: [] for name, _ in tools}
        for i in range(runs + 1):  # the first run warms the page cache and the server up
            for name, cmd in tools:
                wall, usage, failure = self.spawn(cmd)
                if i == 0:
                    continue
                if failure:
                    failures[name].append("after %.2f s, %s" % (wall, failure))
                    continue
                walls, cpus, switches = figures[name]
                walls.append(wall)
                cpus.append(usage.ru_utime + usage.ru_stime)
                switches.append(usage.ru_nvcsw + usage.ru_nivcsw)
        for name, cmd in tools:
            line = "%-7s %-6s %-3s %-8s %-8s %-10s " % (*words, name)
            walls, cpus, switches = figures[name]
            if walls:
                kib = max(self.peak_kib(cmd) for _ in range(RSS_RUNS))
                line += "%9.4f %9.4f %9d %9.1f" % (statistics.median(walls), statistics.median(cpus),
                                                    statistics.median(switches), kib / 1024)
            if failures[name]:
                line += "  %d of %d runs failed, the first %s" % (len(failures[name]), runs, failures[name][0])
            print(line, flush=True)


HEADER = "%-7s %-6s %-3s %-8s %-8s %-10s %9s %9s %9s %9s" % (
    "size", "scheme", "ver", "framing", "suite", "tool", "wall s", "cpu s", "ctx sw", "RSS MiB")


def curl(http, https):
    """curl making the program's two fetches, in one process: the options for each, then its address."""
    return (["curl", "-sf", "--fail-early"] + http + ["-o", "/dev/null", "http://example.com/", "--next", "-sf"]
            + https + ["-o", "/dev/null", "https://example.com/"])


HTTPS_ROWS = (  # protocol, framing, suite, nginx's ciphers
    ("h1", "length", "aes-gcm", "ECDHE-RSA-AES128-GCM-SHA256"),
    ("h1", "chunked", "aes-gcm", "ECDHE-RSA-AES128-GCM-SHA256"),
    ("h1", "length", "chacha", "ECDHE-RSA-CHACHA20-POLY1305"),
    ("h2", "length", "aes-gcm", "ECDHE-RSA-AES128-GCM-SHA256"),
)


def bench_https(bench, work):
    """The program's whole run with the page over HTTPS: nginx on TLS 1.2 with one suite at a time, no
    compression, the small page on port 80."""
    small = make_page(SMALL)
    for size in (SMALL, LARGE):
        rows = [((size_word(size), "https", ver, framing, suite), ciphers)
                for ver, framing, suite, ciphers in HTTPS_ROWS]
        rows = [r for r in rows if bench.wanted(r[0])]
        if not rows:
            continue
        path = os.path.join(work, "page-%d.html" % size)
        with open(path, "wb") as f:
            f.write(make_page(size))
        for words, ciphers in rows:
            _, _, ver, framing, _ = words
            server = Nginx(work, small, page443=path, ciphers=ciphers, gzip=False, http2=ver == "h2",
                           chunked=framing == "chunked")
            try:
                bench.row(words, curl([], ["--http2" if ver == "h2" else "--http1.1"]), size)
            finally:
                server.stop()
        os.unlink(path)


def bench_http(bench, work):
    """The program's whole run with the page over HTTP from a small server that sends a prepared answer
    whole; the second fetch gets a small page over TLS 1.2."""
    rows = [(size_word(size), "http", "h1", framing, "-")
            for size in (SMALL, LARGE) for framing in ("length", "chunked", "gzip")]
    rows = [r for r in rows if bench.wanted(r)]
    if not rows:
        return
    commands, theirs = multiprocessing.Pipe()
    multiprocessing.Process(target=serve, args=(theirs, work), daemon=True).start()
    for words in rows:
        size = SMALL if words[0] == "1KiB" else LARGE
        commands.send((size, words[3]))
        commands.recv()
        bench.row(words, curl(["--compressed"], []), size)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", action="append", default=[], metavar="WORD[,WORD...]",
                        help="run only the rows that have all these words; may be given again")
    parser.add_argument("--runs", type=int, metavar="N",
                        help="timed runs per tool in every row (default: %d for 1 KiB, %d for 512 MiB)"
                        % (RUNS[SMALL], RUNS[LARGE]))
    parser.add_argument("programs", nargs="+", metavar="[NAME=]PROGRAM")
    args = parser.parse_args()
    if args.runs is not None and args.runs < 1:
        parser.error("--runs needs at least one run")
    programs = []
    for i, arg in enumerate(args.programs):
        name, _, path = arg.rpartition("=")
        programs.append((name or ("please" if len(args.programs) == 1 else "please%d" % (i + 1)), path))
    only = [[w for w in spec.split(",") if w] for spec in args.only]
    words = {"1KiB", "512MiB", "http", "https", "h1", "h2", "length", "chunked", "gzip", "aes-gcm", "chacha"}
    unknown = sorted({w for need in only for w in need} - words)
    if unknown:
        parser.error("no row has %s; the words are: %s" % (", ".join(unknown), " ".join(sorted(words))))

    work = setup_namespace(system_roots=True)
    with open(SYSTEM_BUNDLE, "rb") as f:
        roots = f.read().count(b"-----BEGIN CERTIFICATE-----")
    links = sum(1 for name in os.listdir(SYSTEM_DIR) if len(name) > 9 and name[8] == "." and name[9:].isdigit())
    print("# trust store: the system's, the test root linked in (%d hashed links; %d roots in the bundle)"
          % (links, roots))
    for name, path in programs:
        print("# %s: %s" % (name, path))
    print(HEADER, flush=True)
    bench = Bench(programs, only, args.runs)
    bench_https(bench, work)
    bench_http(bench, work)


main()
