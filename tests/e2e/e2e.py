"""The end-to-end cases. Runs inside a fresh network and mount namespace (see run)."""

import collections
import os
import re
import shutil
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

from netns import Nginx, setup_namespace, wait_for_port

PROGRAM = sys.argv[1]
FILTER = sys.argv[2] if len(sys.argv) > 2 else ""


class Server:
    """A scripted HTTP server on one port: every connection gets the current script's answer. With a
    TLS context, the handshake comes first and the script gets the secured socket and no request (None):
    it reads what it wants itself."""

    def __init__(self, port, tls=None):
        self.answer = None  # a function(request_bytes, socket) or None
        self.requests = []
        outer = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                data = b""
                self.request.settimeout(15)
                if tls is not None:
                    try:
                        secured = tls.wrap_socket(self.request, server_side=True)
                        if outer.answer:
                            outer.answer(None, secured)
                    except OSError:
                        pass
                    return
                try:
                    while b"\r\n\r\n" not in data:
                        chunk = self.request.recv(4096)
                        if not chunk:
                            return
                        data += chunk
                except OSError:
                    return
                outer.requests.append(data)
                if outer.answer:
                    try:
                        outer.answer(data, self.request)
                    except OSError:
                        pass

        class TCPServer(socketserver.ThreadingTCPServer):
            allow_reuse_address = True
            daemon_threads = True

        self.server = TCPServer(("127.0.0.1", port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def page_answer(body, extra_headers=b""):
    def answer(_request, sock):
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%s\r\n" % (len(body), extra_headers) + body)
    return answer


def run_program(env_extra=None, timeout=30, wrapper=()):
    env = {"PATH": "/usr/bin:/bin"}
    # A sanitizer's settings reach a build that has one; the program itself reads none of them.
    env.update({k: v for k, v in os.environ.items() if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS")})
    env.update(env_extra or {})
    start = time.monotonic()
    # A group of its own: a run past the timeout ends with the wrapper and the program both gone.
    with subprocess.Popen(list(wrapper) + [PROGRAM], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                          stdin=subprocess.DEVNULL, start_new_session=True) as p:
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
            raise AssertionError("still running after %d s" % timeout)
    return p.returncode, out, err, time.monotonic() - start


def run_measured(env_extra=None):
    """As run_program, and the peak resident memory in bytes from GNU time's report. The report goes to
    a file of its own, so standard error and the exit status are the program's (a signal that ends it
    shows as 128 plus its number)."""
    with tempfile.NamedTemporaryFile(prefix="time-") as report:
        code, out, err, took = run_program(env_extra, wrapper=("/usr/bin/time", "-v", "-o", report.name))
        peak = re.search(rb"Maximum resident set size \(kbytes\): (\d+)", report.read())
    expect(peak is not None, "no peak memory in GNU time's report")
    return code, out, err, took, int(peak.group(1)) * 1024


# HTTP/2, written by hand: frame types, flags and the client's connection preface.
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_STREAM, END_HEADERS = 0x1, 0x4
H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", kind, flags, stream) + payload


def receive_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def h2_frames(sock):
    """The client's frames as (type, flags, stream, payload), after its preface, until it ends the
    connection."""
    expect(receive_exactly(sock, len(H2_PREFACE)) == H2_PREFACE, "no HTTP/2 preface")
    while True:
        try:
            head = receive_exactly(sock, 9)
        except (EOFError, OSError):
            return
        length = int.from_bytes(head[:3], "big")
        kind, flags, stream = struct.unpack(">BBI", head[3:])
        try:
            payload = receive_exactly(sock, length)
        except (EOFError, OSError):
            return
        yield kind, flags, stream & 0x7FFFFFFF, payload


def h2_context(work):
    """The server side of TLS for the scripted HTTP/2 servers: the test certificate, ALPN h2."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(os.path.join(work, "example.pem"), os.path.join(work, "example.key"))
    context.set_alpn_protocols(["h2"])
    return context


RESULTS = {"passed": 0, "failed": 0}


def case(name):
    def wrap(fn):
        if FILTER and FILTER not in name:
            return fn
        try:
            fn()
            RESULTS["passed"] += 1
            print("ok   " + name, flush=True)
        except AssertionError as e:
            RESULTS["failed"] += 1
            print("FAIL " + name + ": " + str(e), flush=True)
        return fn
    return wrap


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


TRACE_RE = re.compile(
    rb"\n\ntask 1 \[running\]:\n"
    rb"main\.get\(0x[0-9a-f]+, 0x(?P<len>[0-9a-f]+)\)\n"
    rb"\t/\S*please\.cpp:(?P<getline>\d+) \+0x[0-9a-f]+\n"
    rb"main\.main\(\)\n"
    rb"\t/\S*please\.cpp:(?P<mainline>\d+) \+0x[0-9a-f]+\n$")


def main():
    work = setup_namespace()
    title = b"<title>Example Domain</title>"
    page = b"<!doctype html>\n<html>\n<head>\n    " + title + b"\n</head>\n</html>\n"

    lines = {}  # the trace's lines of get and main, by the failure that wrote them

    @case("nothing listens on port 80")
    def _():
        code, out, err, _ = run_program()
        expect(code == 2, "status %d" % code)
        expect(out == b"hello, world\n", "stdout %r" % out)
        first = b"panic: Get http://example.com/: dial tcp 127.0.0.1:80: connectex: Connection refused\n"
        expect(err.startswith(first), "stderr %r" % err)
        m = TRACE_RE.fullmatch(err[len(first) - 1:])
        expect(m is not None, "trace %r" % err)
        expect(m.group("len") == b"13", "length word %r" % m.group("len"))
        lines["first fetch"] = (m.group("getline"), m.group("mainline"))

    @case("trace level none leaves the first line only")
    def _():
        code, out, err, _ = run_program({"PLEASE_TRACE": "none"})
        expect(code == 2, "status %d" % code)
        expect(err == b"panic: Get http://example.com/: dial tcp 127.0.0.1:80: connectex: Connection refused\n",
               "stderr %r" % err)

    def hosts(text):
        with open(os.path.join(work, "hosts"), "w") as f:
            f.write(text)

    both = "::1 example.com\n127.0.0.1 example.com localhost\n"
    usual = "127.0.0.1 localhost example.com\n::1 localhost\n"

    def silent_listener(family, address):
        """A listener whose queue is full: connection requests to it are dropped without an answer."""
        full = socket.socket(family)
        full.bind((address, 80))
        full.listen(0)
        fillers = []
        for _ in range(4):
            f = socket.socket(family)
            f.setblocking(False)
            f.connect_ex((address, 80))
            fillers.append(f)
        return [full] + fillers

    # Threads refused: run as a user id no other process has, allowed two threads, the program gets the
    # engine's thread but not the look-up's; allowed one, neither. Nothing may hang or crash.
    for threads, want in ((2, b"panic: Get http://example.com/: dial tcp: lookup example.com: getaddrinfow: "
                              b"Resource temporarily unavailable\n"),
                          (1, b"fatal error: out of memory\n")):
        @case("a system that refuses threads (%d allowed)" % threads)
        def _():
            # A copy the unprivileged user can reach, wherever the build lies.
            spot = tempfile.mkdtemp()
            os.chmod(spot, 0o755)
            program = os.path.join(spot, "please")
            shutil.copy(PROGRAM, program)
            p = subprocess.run(["setpriv", "--reuid=61234", "--regid=61234", "--clear-groups", "bash", "-c",
                                "ulimit -u %d; exec %s" % (threads, program)],
                               capture_output=True, env={"PATH": "/usr/bin:/bin", "PLEASE_TRACE": "none"},
                               timeout=30, stdin=subprocess.DEVNULL)
            expect(p.returncode == 2, "status %d, stderr %r" % (p.returncode, p.stderr))
            expect(p.stderr.endswith(want), "stderr %r" % p.stderr)

    # Proxies from the environment, played by a scripted server on 3128: a plain request in absolute
    # form with the proxy's authorization, a CONNECT refused with 407, the CGI refusal, an unreachable
    # proxy, and a target the exclusion list sends direct (nothing listens on 80 then).
    proxy = Server(3128)
    try:
        def proxy_answer(request, sock):
            if request.startswith(b"CONNECT "):
                sock.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n")
            else:
                sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(page) + page)
        proxy.answer = proxy_answer

        @case("through an HTTP proxy: absolute form, its authorization, then a CONNECT it refuses")
        def _():
            proxy.requests.clear()
            code, out, err, _ = run_program({"PLEASE_TRACE": "none", "Http_Proxy": "http://me:pw@127.0.0.1:3128"})
            expect(out == b"hello, world\n[http://example.com/]      " + title + b"\n", "stdout %r" % out)
            expect(err == b"panic: Get https://example.com/: Proxy Authentication Required\n", "stderr %r" % err)
            expect(proxy.requests[0] == b"GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n"
                   b"User-Agent: Errand/1.1\r\nAccept-Encoding: gzip\r\nProxy-Authorization: Basic bWU6cHc=\r\n\r\n",
                   "request %r" % proxy.requests[0])
            expect(proxy.requests[1] == b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
                   b"User-Agent: Errand/1.1\r\nProxy-Authorization: Basic bWU6cHc=\r\n\r\n",
                   "request %r" % proxy.requests[1])

        for env, want in (
                ({"HTTP_PROXY": "127.0.0.1:3128", "REQUEST_METHOD": "GET", "NO_PROXY": "*"},
                 b"panic: Get http://example.com/: errand: refusing to use HTTP_PROXY value in CGI environment; "
                 b"see please.example/cgi-proxy\n"),
                ({"HTTP_PROXY": "127.0.0.1:3129"},
                 b"panic: Get http://example.com/: proxyconnect tcp: dial tcp 127.0.0.1:3129: connectex: "
                 b"Connection refused\n"),
                ({"HTTP_PROXY": "127.0.0.1:3128", "NO_PROXY": "other.example, .example.com"},
                 b"panic: Get http://example.com/: dial tcp 127.0.0.1:80: connectex: Connection refused\n")):
            @case("proxy settings %r" % sorted(env))
            def _():
                env["PLEASE_TRACE"] = "none"
                code, out, err, _ = run_program(env)
                expect((code, err) == (2, want), "%d %r" % (code, err))
    finally:
        proxy.stop()

    http = Server(80)
    try:
        @case("the title line of the plain page")
        def _():
            http.answer = page_answer(page)
            code, out, err, _ = run_program()
            expect(out == b"hello, world\n[http://example.com/]      " + title + b"\n", "stdout %r" % out)
            expect(http.requests[-1] == b"GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: Errand/1.1\r\n"
                   b"Accept-Encoding: gzip\r\n\r\n", "request %r" % http.requests[-1])
            first = b"panic: Get https://example.com/: dial tcp 127.0.0.1:443: connectex: Connection refused\n"
            expect(code == 2 and err.startswith(first), "second fetch: %d %r" % (code, err))
            # The trace tells the second fetch from the first: a longer address, the other call in main.
            m = TRACE_RE.fullmatch(err[len(first) - 1:])
            expect(m is not None, "trace %r" % err)
            expect(m.group("len") == b"14", "length word %r" % m.group("len"))
            expect(m.group("getline") == lines["first fetch"][0], "get's line %r" % m.group("getline"))
            expect(m.group("mainline") != lines["first fetch"][1], "main's line %r" % m.group("mainline"))

        @case("a silent server ends at the time limit")
        def _():
            http.answer = lambda _r, sock: time.sleep(12)
            code, out, err, took = run_program({"PLEASE_TRACE": "none"})
            expect(code == 2, "status %d" % code)
            expect(err == b"panic: Get http://example.com/: errand: request canceled "
                   b"(TimeLimit exceeded while awaiting headers)\n", "stderr %r" % err)
            expect(9.5 < took < 12, "took %.1f s" % took)

        @case("a failed body read aborts with its own text from get's second abort call")
        def _():
            http.answer = lambda _r, sock: sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<title>")
            code, out, err, _ = run_program()
            expect(code == 2, "status %d" % code)
            expect(out == b"hello, world\n", "stdout %r" % out)
            first = b"panic: unexpected EOF\n"
            expect(err.startswith(first), "stderr %r" % err)
            m = TRACE_RE.fullmatch(err[len(first) - 1:])
            expect(m is not None, "trace %r" % err)
            expect(m.group("getline") != lines["first fetch"][0], "get's line %r" % m.group("getline"))

        def by_path(answers):
            """An answer per request path; the page for any other."""
            def answer(request, sock):
                path = request.split(b" ")[1]
                sock.sendall(answers.get(path, b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(page) + page))
            return answer

        def redirect(status, location):
            return b"HTTP/1.1 %d Moved\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n" % (status, location)

        @case("a relative redirect is followed with a Referer and the asked address printed")
        def _():
            http.requests.clear()
            http.answer = by_path({b"/": redirect(302, b"/a")})
            code, out, err, _ = run_program({"PLEASE_TRACE": "none"})
            expect(out.startswith(b"hello, world\n[http://example.com/]      " + title + b"\n"), "stdout %r" % out)
            expect(http.requests[1] == b"GET /a HTTP/1.1\r\nHost: example.com\r\nUser-Agent: Errand/1.1\r\n"
                   b"Referer: http://example.com/\r\nAccept-Encoding: gzip\r\n\r\n", "request %r" % http.requests[1])

        @case("a server that redirects for ever gets ten requests")
        def _():
            http.requests.clear()
            http.answer = lambda _r, sock: sock.sendall(redirect(301, b"/loop"))
            code, out, err, _ = run_program({"PLEASE_TRACE": "none"})
            expect((code, err) == (2, b"panic: Get /loop: stopped after 10 redirects\n"), "%d %r" % (code, err))
            expect(len(http.requests) == 10, "%d requests" % len(http.requests))

        @case("a 307 without Location is the page")
        def _():
            body = b"<title>temporary</title>"
            http.answer = lambda _r, sock: sock.sendall(b"HTTP/1.1 307 T\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            code, out, err, _ = run_program({"PLEASE_TRACE": "none"})
            expect(out.startswith(b"hello, world\n[http://example.com/]  " + body + b"\n"), "stdout %r" % out)

        @case("a 302 without Location names the address that got it")
        def _():
            http.answer = by_path({b"/": redirect(302, b"/b"), b"/b": b"HTTP/1.1 302 F\r\nContent-Length: 0\r\n\r\n"})
            code, out, err, _ = run_program({"PLEASE_TRACE": "none"})
            expect((code, err) == (2, b"panic: Get http://example.com/b: 302 response missing Location header\n"),
                   "%d %r" % (code, err))

        @case("a Location with the default port written out keeps it in the Host line")
        def _():
            http.requests.clear()
            http.answer = by_path({b"/": redirect(302, b"http://example.com:80/p")})
            code, out, err, _ = run_program({"PLEASE_TRACE": "none"})
            expect(http.requests[1].startswith(b"GET /p HTTP/1.1\r\nHost: example.com:80\r\n"), "request %r" % http.requests[1])

        @case("an ftp Location names that address")
        def _():
            http.answer = by_path({b"/": redirect(302, b"ftp://example.com/x")})
            code, out, err, _ = run_program({"PLEASE_TRACE": "none"})
            expect((code, err) == (2, b"panic: Get ftp://example.com/x: unsupported protocol scheme \"ftp\"\n"),
                   "%d %r" % (code, err))

        for announced in (True, False):
            @case("a redirect body %s" % ("announced as 1 MiB is closed unread" if announced
                                          else "of unknown length is read 2,048 bytes far"))
            def _():
                def answer(request, sock):
                    if request.split(b" ")[1] != b"/":
                        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(page) + page)
                        return
                    head = b"HTTP/1.1 302 Found\r\nLocation: /p\r\n"
                    # The body never ends: reading it to its end would last until the time limit.
                    sock.sendall(head + (b"Content-Length: 1048576\r\n\r\n" if announced else b"\r\n" + b"x" * 2048))
                    time.sleep(3)
                http.answer = answer
                code, out, err, took = run_program({"PLEASE_TRACE": "none"})
                expect(out.startswith(b"hello, world\n[http://example.com/]      " + title + b"\n"), "stdout %r" % out)
                expect(took < 2.5, "took %.1f s" % took)

        @case("through a SOCKS5 proxy with a user and password")
        def _():
            http.requests.clear()
            http.answer = page_answer(page)
            socks = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", "1081", "-u", "me", "-P", "pw"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_for_port(1081, "microsocks")
                code, out, err, _ = run_program({"PLEASE_TRACE": "none", "HTTP_PROXY": "socks5://me:pw@127.0.0.1:1081"})
                expect(out.startswith(b"hello, world\n[http://example.com/]      " + title + b"\n"), "stdout %r" % out)
                # The plain request goes in its ordinary form: no absolute form, no proxy authorization.
                expect(http.requests[-1] == b"GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: Errand/1.1\r\n"
                       b"Accept-Encoding: gzip\r\n\r\n", "request %r" % http.requests[-1])
                # Nothing listens on 443: the proxy's refusal ends the second fetch.
                expect((code, err) == (2, b"panic: Get https://example.com/: proxy: SOCKS5 proxy at 127.0.0.1:1081 "
                                          b"failed to connect: connection refused\n"), "%d %r" % (code, err))
            finally:
                socks.terminate()
                socks.wait()

        # Hostile and odd servers: each ends with its text, in time and in memory, and nothing raw
        # reaches the terminal. Each row bounds the time (the 10 s limit, the process's end and a margin
        # for a loaded machine) and the peak resident memory. Where a build slowed by a sanitizer may
        # reach the time limit before the page limit or the fault, the limit's text is accepted too.
        Row = collections.namedtuple("Row", "name answer out endings answer443 seconds memory",
                                     defaults=(None, 12.0, 2.5e9))
        body_limit = b"panic: errand: request canceled (TimeLimit exceeded while reading body)\n"
        out_of_memory = (b"fatal error: out of memory\n", body_limit)
        greeting = b"hello, world\n"
        first_page = greeting + b"[http://example.com/]      " + title + b"\n"

        def endless(sock):
            chunk = b"\0" * (1 << 20)
            try:
                while True:
                    sock.sendall(chunk)
            except OSError:
                pass

        def head_then_endless(head):
            return lambda _r, sock: (sock.sendall(head), endless(sock))

        # Zeros as DEFLATE data in 1 MiB blocks, each ended on a byte boundary with no history, so that
        # copies of it decode one after the other.
        squeeze = zlib.compressobj(9, zlib.DEFLATED, -15)
        mib_of_zeros = squeeze.compress(bytes(1 << 20)) + squeeze.flush(zlib.Z_FULL_FLUSH)
        gzip_head = b"\x1f\x8b\x08\0\0\0\0\0\0\xff"
        # 32 GiB of zeros in 33 MB; the page limit comes long before the member's end.
        bomb = gzip_head + mib_of_zeros * 32768
        # 256 MiB of zeros, well below the page limit, then a block of the reserved type: the fault lies
        # in the last byte taken.
        late = gzip_head + mib_of_zeros * 256 + b"\x07"
        # Met after the time limit fired, the fault carries the limit's note.
        late_corrupt = tuple(b"panic: flate: corrupt input before offset %d%s\n" % (len(late) - len(gzip_head), note)
                             for note in (b"", b" (TimeLimit exceeded while reading body)"))

        def gzip_head_for(member):
            return b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(member)

        def slowly(member, seconds):
            """The member over `seconds`, its last byte at the end."""
            def answer(_r, sock):
                sock.sendall(gzip_head_for(member))
                pieces, most = 70, member[:-1]
                step = -(-len(most) // pieces)
                for at in range(0, len(most), step):
                    sock.sendall(most[at:at + step])
                    time.sleep(seconds / pieces)
                sock.sendall(member[-1:])
            return answer

        def h2_flood(frame):
            """Over HTTP/2: the server's settings, then `frame` for ever, reading nothing."""
            def answer(_r, sock):
                sock.sendall(h2_frame(SETTINGS, 0, 0))
                burst = frame * 4096
                while True:
                    sock.sendall(burst)
            return answer

        flooded = (b"panic: Get https://example.com/: connection error: ENHANCE_YOUR_CALM; "
                   b"server sends frames that need answers and does not read them\n")
        h2 = Server(443, h2_context(work))
        try:
            for row in (
                    Row("interim responses before the page",
                        lambda _r, sock: sock.sendall(b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
                                                      b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
                                                      b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(page) + page),
                        first_page, None),
                    Row("interim responses for ever",
                        lambda _r, sock: sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n" * 64),
                        greeting, b"panic: Get http://example.com/: errand: too many 1xx informational responses\n"),
                    Row("terminal escapes in a header line are quoted",
                        lambda _r, sock: sock.sendall(b"HTTP/1.1 200 OK\r\n\x1b[2Jno colon\r\n\r\n"),
                        greeting, b'panic: Get http://example.com/: malformed MIME header line: "\\x1b[2Jno colon"\n'),
                    Row("a body without end past the page limit is memory running out",
                        head_then_endless(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000\r\n\r\n"),
                        greeting, out_of_memory),
                    Row("a chunk without end past the page limit is memory running out",
                        head_then_endless(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFF\r\n"),
                        greeting, out_of_memory),
                    Row("a gzip member that inflates past the page limit is memory running out",
                        lambda _r, sock: sock.sendall(gzip_head_for(bomb) + bomb),
                        greeting, out_of_memory),
                    Row("a gzip member corrupt after 7 s ends in time",
                        slowly(late, 7), greeting, late_corrupt + (body_limit,)),
                    Row("HTTP/2: a PING flood that reads no answer",
                        page_answer(page), first_page, flooded, h2_flood(h2_frame(PING, 0, 0, bytes(8)))),
                    Row("HTTP/2: a SETTINGS flood that reads no answer",
                        page_answer(page), first_page, flooded, h2_flood(h2_frame(SETTINGS, 0, 0)))):
                @case("hostile server: " + row.name)
                def _():
                    http.answer, h2.answer = row.answer, row.answer443
                    code, out, err, took, peak = run_measured({"PLEASE_TRACE": "none"})
                    expect(out == row.out, "stdout %r" % out)
                    if row.endings is not None:
                        endings = row.endings if isinstance(row.endings, tuple) else (row.endings,)
                        expect(code == 2 and err.endswith(endings), "%d %r" % (code, err[-300:]))
                    expect(peak < row.memory, "peak memory %.2f GB" % (peak / 1e9))
                    expect(took < row.seconds, "took %.1f s (peak memory %.2f GB), %r" % (took, peak / 1e9, err[-300:]))

            # The abort while an HTTP/2 body is read: the body's close resets the stream with CANCEL,
            # once more when the time limit already did, and nothing else goes out: no window for bytes
            # read, none left unread. The frames reach the server though the process ends right after
            # its report.
            def h2_answer(frames, seen, done):
                def answer(_r, sock):
                    try:
                        sock.sendall(h2_frame(SETTINGS, 0, 0))
                        incoming = h2_frames(sock)
                        for kind, _flags, stream, _payload in incoming:
                            if kind == HEADERS and stream == 1:
                                break
                        sock.sendall(frames)
                        seen.extend((kind, stream, payload) for kind, _flags, stream, payload in incoming
                                    if kind != SETTINGS)
                    finally:
                        done.set()
                return answer

            status_200 = b"\x88"
            labelled_gzip = status_200 + b"\x0f\x0b\x04gzip"  # content-encoding, its name from the static table
            cancel = (RST_STREAM, 1, struct.pack(">I", 8))
            for name, frames, want_err, want_frames in (
                    ("a body that is not the gzip it is labelled",
                     h2_frame(HEADERS, END_HEADERS, 1, labelled_gzip) + h2_frame(DATA, 0, 1, b"<title>plain</title>\n"),
                     b"panic: gzip: invalid header\n", [cancel]),
                    ("the time limit while the body is read",
                     h2_frame(HEADERS, END_HEADERS, 1, status_200) + h2_frame(DATA, 0, 1, b"<title>"),
                     body_limit, [cancel, cancel])):
                @case("the abort over HTTP/2 resets the stream: " + name)
                def _():
                    seen, done = [], threading.Event()
                    http.answer, h2.answer = page_answer(page), h2_answer(frames, seen, done)
                    code, out, err, _ = run_program({"PLEASE_TRACE": "none"})
                    expect((code, out, err) == (2, first_page, want_err), "%d %r %r" % (code, out, err))
                    expect(done.wait(5), "the server still reads")
                    expect(seen == want_frames, "frames after the request %r" % seen)
        finally:
            h2.stop()

        @case("a later hop that times out names its own address and phase")
        def _():
            def answer(request, sock):
                if request.split(b" ")[1] == b"/":
                    sock.sendall(redirect(302, b"/slow"))
                else:
                    time.sleep(11)
            http.answer = answer
            code, out, err, took = run_program({"PLEASE_TRACE": "none"})
            expect(err == b"panic: Get http://example.com/slow: errand: request canceled "
                   b"(TimeLimit exceeded while awaiting headers)\n", "stderr %r" % err)
            expect(9.5 < took < 11, "took %.1f s" % took)

        @case("a later hop that fails names its own address without the password")
        def _():
            http.answer = by_path({b"/": redirect(302, b"http://me:secret@example.com:81/x")})
            code, out, err, _ = run_program({"PLEASE_TRACE": "none"})
            expect((code, err) == (2, b"panic: Get http://me:***@example.com:81/x: dial tcp 127.0.0.1:81: "
                                      b"connectex: Connection refused\n"), "%d %r" % (code, err))

        @case("both families: IPv6 refused, IPv4 serves at once")
        def _():
            hosts(both)
            try:
                http.answer = page_answer(page)
                code, out, err, _ = run_program({"PLEASE_TRACE": "none"})
                expect(out.startswith(b"hello, world\n[http://example.com/]      " + title + b"\n"), "stdout %r" % out)
            finally:
                hosts(usual)

        @case("both families: IPv6 silent, IPv4 serves after the delay")
        def _():
            hosts(both)
            held = silent_listener(socket.AF_INET6, "::1")  # the IPv6 attempt neither connects nor fails
            try:
                http.answer = page_answer(page)
                code, out, err, _ = run_program({"PLEASE_TRACE": "none"})
                expect(out.startswith(b"hello, world\n[http://example.com/]      " + title + b"\n"), "stdout %r" % out)
            finally:
                for sock in held:
                    sock.close()
                hosts(usual)
    finally:
        http.stop()

    @case("both families refused: the text names the first family's address")
    def _():
        hosts(both)
        try:
            code, out, err, _ = run_program({"PLEASE_TRACE": "none"})
            expect(err == b"panic: Get http://example.com/: dial tcp [::1]:80: connectex: Connection refused\n",
                   "stderr %r" % err)
        finally:
            hosts(usual)

    @case("four addresses, the first silent: it gets its share, the others refuse, its timeout is the text")
    def _():
        hosts("127.0.0.2 example.com\n127.0.0.3 example.com\n127.0.0.4 example.com\n127.0.0.5 example.com\n")
        held = silent_listener(socket.AF_INET, "127.0.0.2")
        try:
            code, out, err, took = run_program({"PLEASE_TRACE": "none"})
            expect(err == b"panic: Get http://example.com/: dial tcp 127.0.0.2:80: i/o timeout\n", "stderr %r" % err)
            expect(6.5 < took < 9.5, "took %.1f s" % took)  # about 7.5 s: a quarter of the dial's 30 s
        finally:
            for sock in held:
                sock.close()
            hosts(usual)

    @case("a look-up slower than the time limit ends the fetch at 10 s")
    def _():
        # Names go to a resolver on loopback that takes every question and never answers.
        with open(os.path.join(work, "nsswitch.conf"), "w") as f:
            f.write("hosts: files dns\n")
        with open(os.path.join(work, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")
        hosts("127.0.0.1 localhost\n")
        mute = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        mute.bind(("127.0.0.1", 53))
        try:
            code, out, err, took = run_program({"PLEASE_TRACE": "none"})
            expect(err == b"panic: Get http://example.com/: errand: request canceled while waiting for connection "
                   b"(TimeLimit exceeded while awaiting headers)\n", "stderr %r" % err)
            expect(9.5 < took < 11, "took %.1f s" % took)
        finally:
            mute.close()
            with open(os.path.join(work, "nsswitch.conf"), "w") as f:
                f.write("hosts: files\n")
            with open(os.path.join(work, "resolv.conf"), "w") as f:
                f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
            hosts(usual)

    servers = []

    def with_nginx(cert="example", http2=False, page443=None, gzip=True):
        def wrap(fn):
            def run():
                server = Nginx(work, page, cert, http2, page443=page443, gzip=gzip)
                servers.append(server)
                try:
                    fn()
                finally:
                    server.stop()
            return run
        return wrap

    @case("the main road over HTTP/1.1 on both ports")
    @with_nginx()
    def _():
        code, out, err, _ = run_program()
        expect((code, err) == (0, b""), "status %d, stderr %r" % (code, err))
        expect(out == b"hello, world\n[http://example.com/]      " + title + b"\n[https://example.com/]      " + title +
               b"\neof\n", "stdout %r" % out)

    for h2 in (False, True):
        @case("an http address redirected to https leaves its connection to the second fetch (%s)"
              % ("HTTP/2" if h2 else "HTTP/1.1"))
        def _():
            server = Nginx(work, page, http2=h2, redirect80=True)
            servers.append(server)
            try:
                code, out, err, _ = run_program()
                expect((code, err) == (0, b""), "status %d, stderr %r" % (code, err))
                expect(out == b"hello, world\n[http://example.com/]      " + title + b"\n[https://example.com/]      " +
                       title + b"\neof\n", "stdout %r" % out)
                served = server.connections(3)
                on443 = [conn for port, conn in served if port == "443"]
                expect(len(on443) == 2 and on443[0] == on443[1], "served %r" % served)
            finally:
                server.stop()

    @case("redirects between the schemes: a Referer from http to https, none from https to http")
    def _():
        server = Nginx(work, page,
                       extra80='location = / { return 302 https://example.com/tls; } '
                               'location = /plain { return 200 "<title>plain</title>\\n"; }',
                       extra443='location = / { return 302 http://example.com/plain; } '
                                'location = /tls { return 200 "<title>tls</title>\\n"; }')
        servers.append(server)
        try:
            code, out, err, _ = run_program()
            expect((code, err) == (0, b""), "status %d, stderr %r" % (code, err))
            expect(out == b"hello, world\n[http://example.com/]  <title>tls</title>\n"
                   b"[https://example.com/]  <title>plain</title>\neof\n", "stdout %r" % out)
            served = server.referers(4)
            expect(served == ["80 / -", "443 /tls http://example.com/", "443 / -", "80 /plain -"], "referers %r" % served)
        finally:
            server.stop()

    @case("the main road with HTTP/2 on port 443")
    @with_nginx(http2=True)
    def _():
        code, out, err, _ = run_program()
        expect((code, err) == (0, b""), "status %d, stderr %r" % (code, err))
        expect(out.endswith(b"[https://example.com/]      " + title + b"\neof\n"), "stdout %r" % out)
        served = servers[-1].protocols(2)
        expect(served == ["80 HTTP/1.1", "443 HTTP/2.0"], "served %r" % served)

    # Beyond every flow-control window: the stream's 4 MiB and the server's initial 64 KiB; sent
    # uncompressed so that it stays that large.
    large = page + b"<p>" + b"x" * (24 << 20) + b"</p>\n"

    @case("a large page over HTTP/2")
    @with_nginx(http2=True, page443=large, gzip=False)
    def _():
        code, out, err, _ = run_program()
        expect((code, err) == (0, b""), "status %d, stderr %r" % (code, err))
        expect(out.endswith(b"[https://example.com/]      " + title + b"\neof\n"), "stdout %r" % out)

    @case("HTTP/2 switched off by the debug variable")
    @with_nginx(http2=True)
    def _():
        code, out, err, _ = run_program({"PLEASE_DEBUG": "x=1,http2client=0"})
        expect((code, err) == (0, b""), "status %d, stderr %r" % (code, err))
        expect(out.endswith(b"[https://example.com/]      " + title + b"\neof\n"), "stdout %r" % out)
        served = servers[-1].protocols(2)
        expect(served == ["80 HTTP/1.1", "443 HTTP/1.1"], "served %r" % served)

    for cert, text in (
            ("expired", b"x509: certificate has expired or is not yet valid"),
            ("self", b"x509: certificate signed by unknown authority"),
            ("wrongname", b"x509: certificate is valid for other.example, not example.com")):
        @case("a certificate that is " + cert)
        @with_nginx(cert)
        def _():
            code, out, err, _ = run_program({"PLEASE_TRACE": "none"})
            expect(code == 2, "status %d" % code)
            expect(err.startswith(b"panic: Get https://example.com/: " + text), "stderr %r" % err)

    print("%d passed, %d failed" % (RESULTS["passed"], RESULTS["failed"]))
    sys.exit(1 if RESULTS["failed"] else 0)


main()
