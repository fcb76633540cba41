"""The end-to-end cases. Runs inside a fresh network and mount namespace (see run)."""

import os
import re
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

PROGRAM = sys.argv[1]
FILTER = sys.argv[2] if len(sys.argv) > 2 else ""


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True)


def make_certificates(work):
    """A test CA, trusted in the namespace in place of the system's bundle, and certificates from it."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=please test CA", cwd=work)

    def leaf(name, san, extra=()):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
                "-subj", "/CN=" + san.split(",")[0].split(":")[1], cwd=work)
        with open(os.path.join(work, name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\nextendedKeyUsage=serverAuth\n" % san)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", name + ".pem", "-extfile", name + ".ext", *extra, cwd=work)

    leaf("example", "DNS:example.com", ("-days", "2"))
    leaf("wrongname", "DNS:other.example", ("-days", "2"))
    # Self-signed: no CA the namespace trusts.
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "self.key", "-out", "self.pem", "-days", "2",
            "-subj", "/CN=example.com", "-addext", "subjectAltName=DNS:example.com", cwd=work)
    # Expired: valid for a day that has passed.
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "expired.key", "-out", "expired.csr",
            "-subj", "/CN=example.com", cwd=work)
    # Only the CA tool sets a validity in the past.
    os.makedirs(os.path.join(work, "issued"))
    open(os.path.join(work, "index.txt"), "w").close()
    with open(os.path.join(work, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca=test\n[test]\ndir=.\ndatabase=index.txt\nnew_certs_dir=issued\n"
                "serial=serial\ndefault_md=sha256\npolicy=any\ncopy_extensions=none\n"
                "x509_extensions=leaf\n[any]\ncommonName=supplied\n"
                "[leaf]\nsubjectAltName=DNS:example.com\nextendedKeyUsage=serverAuth\n")
    with open(os.path.join(work, "serial"), "w") as f:
        f.write("1000\n")
    openssl("ca", "-config", "ca.cnf", "-batch", "-notext", "-cert", "ca.pem", "-keyfile", "ca.key",
            "-startdate", "20200101000000Z", "-enddate", "20200102000000Z", "-in", "expired.csr",
            "-out", "expired.pem", cwd=work)
    subprocess.run(["mount", "--bind", os.path.join(work, "ca.pem"), "/etc/ssl/certs/ca-certificates.crt"], check=True)


class Nginx:
    """nginx serving the title page on port 80 and over TLS on port 443."""

    def __init__(self, work, page, cert="example", http2=False):
        self.prefix = tempfile.mkdtemp(prefix="nginx-", dir=work)
        os.makedirs(os.path.join(self.prefix, "html"))
        os.makedirs(os.path.join(self.prefix, "logs"))
        with open(os.path.join(self.prefix, "html", "index.html"), "wb") as f:
            f.write(page)
        conf = os.path.join(self.prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""
daemon off;
master_process off;
error_log %(p)s/logs/error.log;
pid %(p)s/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  gzip on; gzip_min_length 1; gzip_types text/html;
  client_body_temp_path %(p)s; proxy_temp_path %(p)s; fastcgi_temp_path %(p)s; uwsgi_temp_path %(p)s; scgi_temp_path %(p)s;
  server {
    listen 127.0.0.1:80;
    listen 127.0.0.1:443 ssl%(h2)s;
    server_name example.com;
    ssl_certificate %(w)s/%(c)s.pem;
    ssl_certificate_key %(w)s/%(c)s.key;
    root %(p)s/html;
  }
}
""" % {"p": self.prefix, "w": work, "c": cert, "h2": " http2" if http2 else ""})
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", self.prefix], stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", 443), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nginx did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def setup_namespace():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp(prefix="e2e-")
    files = {
        "hosts": "127.0.0.1 localhost example.com\n::1 localhost\n",
        "nsswitch.conf": "hosts: files\n",
        # A resolver on loopback, where nothing answers: an unknown name fails at once.
        "resolv.conf": "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n",
    }
    for name, text in files.items():
        path = os.path.join(work, name)
        with open(path, "w") as f:
            f.write(text)
        subprocess.run(["mount", "--bind", path, "/etc/" + name], check=True)
    make_certificates(work)
    return work


class Server:
    """A scripted HTTP server on one port: every connection gets the current script's answer."""

    def __init__(self, port):
        self.answer = None  # a function(request_bytes, socket) or None
        self.requests = []
        outer = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                data = b""
                self.request.settimeout(15)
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


def run_program(env_extra=None, timeout=30):
    env = {"PATH": "/usr/bin:/bin"}
    env.update(env_extra or {})
    start = time.monotonic()
    p = subprocess.run([PROGRAM], capture_output=True, env=env, timeout=timeout, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout, p.stderr, time.monotonic() - start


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

    @case("trace level none leaves the first line only")
    def _():
        code, out, err, _ = run_program({"PLEASE_TRACE": "none"})
        expect(code == 2, "status %d" % code)
        expect(err == b"panic: Get http://example.com/: dial tcp 127.0.0.1:80: connectex: Connection refused\n",
               "stderr %r" % err)

    http = Server(80)
    try:
        @case("the title line of the plain page")
        def _():
            http.answer = page_answer(page)
            code, out, err, _ = run_program({"PLEASE_TRACE": "none"})
            expect(out.startswith(b"hello, world\n[http://example.com/]      " + title + b"\n"), "stdout %r" % out)
            expect(http.requests[-1] == b"GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: Errand/1.1\r\n"
                   b"Accept-Encoding: gzip\r\n\r\n", "request %r" % http.requests[-1])
            expect(code == 2 and err.startswith(b"panic: Get https://example.com/: "), "second fetch: %d %r" % (code, err))

        @case("a silent server ends at the time limit")
        def _():
            http.answer = lambda _r, sock: time.sleep(12)
            code, out, err, took = run_program({"PLEASE_TRACE": "none"})
            expect(code == 2, "status %d" % code)
            expect(err == b"panic: Get http://example.com/: errand: request canceled "
                   b"(TimeLimit exceeded while awaiting headers)\n", "stderr %r" % err)
            expect(9.5 < took < 12, "took %.1f s" % took)

        @case("a failed body read closes the body before the report")
        def _():
            http.answer = lambda _r, sock: sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<title>")
            code, out, err, _ = run_program()
            expect(code == 2, "status %d" % code)
            expect(err.startswith(b"panic: unexpected EOF\n"), "stderr %r" % err)
    finally:
        http.stop()

    def with_nginx(cert="example", http2=False):
        def wrap(fn):
            def run():
                server = Nginx(work, page, cert, http2)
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
