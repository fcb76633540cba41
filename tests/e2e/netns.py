"""A private network and mount namespace that looks like the internet to the program: example.com is
127.0.0.1, a test CA is trusted (alone, or beside the system's roots), nginx serves the page. Used by the
end-to-end tests and the benchmarks; run inside `unshare --net --mount`."""

import os
import socket
import subprocess
import tempfile
import time


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True)


SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def make_certificates(work, system_roots=False):
    """A test CA and certificates from it. The namespace trusts the test CA in place of the system's
    bundle, or, with system_roots, the system's bundle with the test CA appended: a user's store has over
    a hundred roots, and reading them is part of a real start."""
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
    trusted = os.path.join(work, "ca.pem")
    if system_roots:
        trusted = os.path.join(work, "trusted.pem")
        with open(SYSTEM_BUNDLE, "rb") as system, open(os.path.join(work, "ca.pem"), "rb") as test:
            bundle = system.read()
            if bundle and not bundle.endswith(b"\n"):
                bundle += b"\n"
            bundle += test.read()
        with open(trusted, "wb") as f:
            f.write(bundle)
    subprocess.run(["mount", "--bind", trusted, SYSTEM_BUNDLE], check=True)


# The chunk size of nginx's chunked answers: its output buffer, and a TLS record's payload.
CHUNK = 16 * 1024


def wait_for_port(port, what):
    """Returns once something accepts connections on the loopback port, within 5 seconds."""
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(what + " did not start")


class Nginx:
    """nginx serving a page on port 80 and one over TLS on port 443 (the same one unless told). A page
    is bytes, or the path of a file to serve. With chunked, both answers are chunked, CHUNK bytes a chunk,
    as nginx frames a page whose length it does not know ahead (here an empty part appended after it)."""

    def __init__(self, work, page, cert="example", http2=False, page443=None, ciphers=None, gzip=True,
                 chunked=False, redirect80=False, extra80="", extra443=""):
        self.prefix = tempfile.mkdtemp(prefix="nginx-", dir=work)
        roots = []
        for name, content in (("plain", page), ("secure", page if page443 is None else page443)):
            root = os.path.join(self.prefix, name)
            os.makedirs(root)
            if chunked:
                open(os.path.join(root, ".empty"), "w").close()
            index = os.path.join(root, "index.html")
            if isinstance(content, bytes):
                with open(index, "wb") as f:
                    f.write(content)
            else:
                os.symlink(os.path.abspath(content), index)
            roots.append(root)
        os.makedirs(os.path.join(self.prefix, "logs"))
        tls = "ssl_protocols TLSv1.2;" + (" ssl_ciphers %s;" % ciphers if ciphers else "")
        conf = os.path.join(self.prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""
daemon off;
master_process off;
user root;
error_log %(p)s/logs/error.log;
pid %(p)s/nginx.pid;
events { worker_connections 64; }
http {
  log_format proto '$server_port $server_protocol';
  access_log %(p)s/logs/access.log proto;
  log_format conn '$server_port $connection';
  access_log %(p)s/logs/connections.log conn;
  log_format referer '$server_port $request_uri $http_referer';
  access_log %(p)s/logs/referers.log referer;
  %(gzip)s
  client_body_temp_path %(p)s; proxy_temp_path %(p)s; fastcgi_temp_path %(p)s; uwsgi_temp_path %(p)s; scgi_temp_path %(p)s;
  server {
    listen 127.0.0.1:80;
    server_name example.com;
    root %(plain)s;
    %(chunked)s
    %(redirect)s
    %(extra80)s
  }
  server {
    listen 127.0.0.1:443 ssl%(h2)s;
    server_name example.com;
    ssl_certificate %(w)s/%(c)s.pem;
    ssl_certificate_key %(w)s/%(c)s.key;
    %(tls)s
    root %(secure)s;
    %(extra443)s
    %(chunked)s
  }
}
""" % {"p": self.prefix, "w": work, "c": cert, "h2": " http2" if http2 else "", "plain": roots[0],
       "secure": roots[1], "tls": tls,
       "redirect": "return 301 https://example.com/;" if redirect80 else "",
       "extra80": extra80, "extra443": extra443,
       "chunked": "location / { add_after_body /.empty; addition_types *; output_buffers 1 %d; }" % CHUNK
       if chunked else "",
       "gzip": "gzip on; gzip_min_length 1; gzip_types text/html;" if gzip else "gzip off;"})
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", self.prefix], stderr=subprocess.DEVNULL)
        wait_for_port(443, "nginx")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()

    def _log(self, name, served):
        """The lines of a log, once it holds `served` of them or 2 seconds passed: nginx writes a
        request's line after its answer went out, so a client may be gone before it is there."""
        path = os.path.join(self.prefix, "logs", name)
        deadline = time.monotonic() + 2
        while True:
            with open(path) as f:
                lines = f.read().splitlines()
            if len(lines) >= served or time.monotonic() > deadline:
                return lines
            time.sleep(0.02)

    def referers(self, served=0):
        """The port, path and Referer ("-" for none) of each request served, in order."""
        return [line.strip() for line in self._log("referers.log", served)]

    def connections(self, served=0):
        """The port and connection number of each request served, in order."""
        return [tuple(line.split()) for line in self._log("connections.log", served)]

    def protocols(self, served=0):
        """The port and protocol of each request served, in order."""
        return [line.strip() for line in self._log("access.log", served)]


def setup_namespace(system_roots=False):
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
    make_certificates(work, system_roots)
    return work


