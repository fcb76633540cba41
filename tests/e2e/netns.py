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


SYSTEM_DIR = "/etc/ssl/certs"
SYSTEM_BUNDLE = SYSTEM_DIR + "/ca-certificates.crt"


def make_certificates(work, system_roots=False):
    """A test CA and certificates from it. The namespace trusts the test CA in place of the system's
    roots, or, with system_roots, beside them: a user's store has over a hundred roots, and finding the
    one a chain needs among them is part of a real start."""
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
    install_trust(work, system_roots)


def install_trust(work, system_roots):
    """Puts a trust directory in place of the system's: the bundle file and the hashed links that a
    look-up by subject opens (<subject hash>.<n>, as c_rehash makes them), holding the test CA alone or
    beside the system's roots."""
    certs = os.path.join(work, "certs")
    if system_roots:
        subprocess.run(["cp", "-a", SYSTEM_DIR + "/.", certs], check=True)  # links stay links
    else:
        os.makedirs(certs)
    test_root = os.path.join(work, "ca.pem")
    bundle = b""
    if system_roots:
        with open(SYSTEM_BUNDLE, "rb") as f:
            bundle = f.read()
        if bundle and not bundle.endswith(b"\n"):
            bundle += b"\n"
    with open(test_root, "rb") as f:
        bundle += f.read()
    path = os.path.join(certs, os.path.basename(SYSTEM_BUNDLE))
    if os.path.lexists(path):
        os.unlink(path)  # never written through a link into the system's own file
    with open(path, "wb") as f:
        f.write(bundle)
    subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", test_root], check=True,
                                  capture_output=True, text=True).stdout.strip()
    n = 0
    while os.path.lexists(os.path.join(certs, "%s.%d" % (subject_hash, n))):
        n += 1
    os.symlink(test_root, os.path.join(certs, "%s.%d" % (subject_hash, n)))
    subprocess.run(["mount", "--bind", certs, SYSTEM_DIR], check=True)


# The chunk size of nginx's chunked answers: its output buffer, and a TLS record's payload.
CHUNK = 16 * 1024


def wait_for_port(port, what, address="127.0.0.1", seconds=5):
    """Returns once something accepts connections on the port, within the seconds given."""
    for _ in range(seconds * 20):
        try:
            socket.create_connection((address, port), timeout=0.2).close()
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


