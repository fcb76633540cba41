"""The end-to-end cases through real proxies: squid and tinyproxy as HTTP proxies (plain requests and
CONNECT tunnels), danted and microsocks as SOCKS5 servers. The program cannot resolve example.com here;
each proxy runs in a mount namespace of its own whose hosts file names the site, so only the proxied
road reaches it. Runs inside a fresh network and mount namespace (see run)."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from netns import Nginx, setup_namespace, wait_for_port

PROGRAM = sys.argv[1]
FILTER = sys.argv[2] if len(sys.argv) > 2 else ""

SITE_HOSTS = "127.0.0.1 localhost example.com\n::1 localhost\n"
PROGRAM_HOSTS = "127.0.0.1 localhost\n::1 localhost\n"


class Proxy:
    """A proxy started as root in the foreground, in a mount namespace where the site's name resolves,
    with its config and log in a folder of its own. Its log tells which requests it passed on, each as
    one entry in the form `entry` gives to a match of `line`."""

    def __init__(self, work, name, argv, listens, line, entry, log=None, config=None, owner=None, seconds=5):
        self.dir = tempfile.mkdtemp(prefix=name + "-", dir=work)
        os.chmod(self.dir, 0o755)
        if owner:
            shutil.chown(self.dir, owner)
        self.log = os.path.join(self.dir, log or "out.log")
        if config:
            with open(os.path.join(self.dir, "conf"), "w") as f:
                f.write(config % {"d": self.dir})
        self.line, self.entry = re.compile(line), entry
        self.seen = 0
        program = shutil.which(argv[0], path="/usr/sbin:/usr/bin:/sbin:/bin")
        if not program:
            raise RuntimeError(name + " is not installed (scripts/setup installs it)")
        argv = [program] + [a % {"d": self.dir} for a in argv[1:]]
        with open(os.path.join(self.dir, "out.log"), "ab") as out:
            self.proc = subprocess.Popen(
                ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"',
                 os.path.join(work, "site-hosts")] + argv,
                stdout=out, stderr=out, stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            for address, port in listens:
                wait_for_port(port, name, address, seconds)
        except RuntimeError:
            self.stop()
            with open(os.path.join(self.dir, "out.log"), errors="replace") as f:
                raise RuntimeError(name + " did not start:\n" + f.read()[-2000:])

    def passed(self):
        """The entries logged since the last call; a line still being written waits for the next."""
        try:
            with open(self.log, errors="replace") as f:
                lines = f.read().split("\n")[:-1]
        except FileNotFoundError:
            lines = []
        found = [self.entry(m) for m in map(self.line.search, lines) if m]
        new, self.seen = found[self.seen:], len(found)
        return new

    def stop(self):
        # The proxy's whole process group: danted has children of its own.
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=5)
                return
            except subprocess.TimeoutExpired:
                pass


SQUID = """
http_port 127.0.0.1:3128
# Where an https:// proxy value without a port leads: plain HTTP, on port 443.
http_port 127.0.0.2:443
http_access allow all
cache deny all
visible_hostname proxy.test
pid_filename %(d)s/squid.pid
cache_log %(d)s/cache.log
logformat entries %%rm %%ru %%>Hs
access_log stdio:%(d)s/access.log entries
coredump_dir %(d)s
netdb_filename none
pinger_enable off
shutdown_lifetime 0 seconds
"""

TINYPROXY = """
Port 8888
Listen 127.0.0.1
Timeout 60
MaxClients 20
LogFile "%(d)s/tinyproxy.log"
LogLevel Connect
PidFile "%(d)s/tinyproxy.pid"
BasicAuth me pw
"""

DANTED = """
logoutput: %(d)s/danted.log
internal: 127.0.0.1 port = 1080
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 log: connect }
"""


def start_proxies(work, started):
    """Starts each proxy into `started`, by name, so that whatever started is stopped on a failure."""
    for name, argv, listens, line, entry, extra in (
            # squid leaves root for its own user, who then writes the logs; it starts slowly.
            ("squid", ["squid", "-N", "-f", "%(d)s/conf"], [("127.0.0.1", 3128), ("127.0.0.2", 443)],
             r"^(\S+ \S*example\.com\S* \d+)$", lambda m: m.group(1),
             dict(log="access.log", config=SQUID, owner="proxy", seconds=20)),
            ("tinyproxy", ["tinyproxy", "-d", "-c", "%(d)s/conf"], [("127.0.0.1", 8888)],
             r"Request \(file descriptor \d+\): (\S+ \S+)", lambda m: m.group(1),
             dict(log="tinyproxy.log", config=TINYPROXY)),
            # danted logs the address it reached, not the name it was given.
            ("danted", ["danted", "-f", "%(d)s/conf", "-p", "%(d)s/danted.pid"], [("127.0.0.1", 1080)],
             r"tcp/connect \[: .* -> \S+ (\S+)\.(\d+)$", lambda m: m.group(1) + ":" + m.group(2),
             dict(log="danted.log", config=DANTED)),
            ("microsocks", ["microsocks", "-i", "127.0.0.1", "-p", "1081", "-u", "me", "-P", "pw"],
             [("127.0.0.1", 1081)], r"connected to (\S+)", lambda m: m.group(1), {})):
        started[name] = Proxy(work, name, argv, listens, line, entry, **extra)


SQUID_PROXY = "http://127.0.0.1:3128"
TINYPROXY_WITH_PASSWORD = "http://me:pw@127.0.0.1:8888"
SILENT_PORT = 3130  # a listener that takes connections and never says a word

TITLE = b"<title>Example Domain</title>"
GREETING = b"hello, world\n"
FIRST = GREETING + b"[http://example.com/]      " + TITLE + b"\n"
BOTH = FIRST + b"[https://example.com/]      " + TITLE + b"\neof\n"
DIRECT = b"panic: Get http://example.com/: dial tcp: lookup example.com: no such host\n"

# What each proxy passes on, as its log shows it.
SQUID_GET, SQUID_CONNECT = "GET http://example.com/ 200", "CONNECT example.com:443 200"
TINY_GET, TINY_CONNECT = "GET http://example.com/", "CONNECT example.com:443"
SQUID_BOTH = {"squid": [SQUID_GET, SQUID_CONNECT]}

# Each row: its name, the environment, then standard output, standard error (empty: status 0, else 2),
# and the entries each proxy logged (none for a proxy not named). Only the proxied road reaches the
# site: a target sent direct fails its look-up.
ROWS = [
    ("squid for both fetches: HTTPS_PROXY empty, HTTP_PROXY set",
     {"HTTPS_PROXY": "", "HTTP_PROXY": SQUID_PROXY}, BOTH, b"", SQUID_BOTH),
    ("tinyproxy with its password for http, squid as a bare host:port for https",
     {"HTTP_PROXY": TINYPROXY_WITH_PASSWORD, "HTTPS_PROXY": "127.0.0.1:3128"}, BOTH, b"",
     {"tinyproxy": [TINY_GET], "squid": [SQUID_CONNECT]}),
    ("mixed-case names: squid by a host name for http, tinyproxy with its password for https",
     {"Http_Proxy": "localhost:3128", "hTTPS_pROXY": "http://me:pw@localhost:8888"}, BOTH, b"",
     {"squid": [SQUID_GET], "tinyproxy": [TINY_CONNECT]}),
    ("an https:// proxy value is plain TCP to its port 443",
     {"HTTP_PROXY": "https://127.0.0.2"}, BOTH, b"", SQUID_BOTH),
    ("socks5 without a port is danted on 1080",
     {"HTTP_PROXY": "socks5://127.0.0.1"}, BOTH, b"", {"danted": ["127.0.0.1:80", "127.0.0.1:443"]}),
    ("squid for http, danted for https",
     {"HTTP_PROXY": SQUID_PROXY, "HTTPS_PROXY": "socks5://127.0.0.1:1080"}, BOTH, b"",
     {"squid": [SQUID_GET], "danted": ["127.0.0.1:443"]}),
    ("socks5 with a user and password is microsocks",
     {"HTTP_PROXY": "socks5://me:pw@127.0.0.1:1081"}, BOTH, b"",
     {"microsocks": ["example.com:80", "example.com:443"]}),
    ("microsocks asked without the password it requires",
     {"HTTP_PROXY": "socks5://127.0.0.1:1081"}, GREETING,
     b"panic: Get http://example.com/: proxy: SOCKS5 proxy at 127.0.0.1:1081 requires authentication\n", {}),
    ("microsocks given a wrong password",
     {"HTTP_PROXY": "socks5://me:nope@127.0.0.1:1081"}, GREETING,
     b"panic: Get http://example.com/: proxy: SOCKS5 proxy at 127.0.0.1:1081 rejected username/password\n", {}),
    ("NO_PROXY exact", {"HTTP_PROXY": SQUID_PROXY, "NO_PROXY": "example.com"}, GREETING, DIRECT, {}),
    ("NO_PROXY list, compared lower-cased, ports cut",
     {"HTTP_PROXY": SQUID_PROXY, "NO_PROXY": "other.test,  EXAMPLE.com:8080"}, GREETING, DIRECT, {}),
    ("NO_PROXY a suffix at a dot", {"HTTP_PROXY": SQUID_PROXY, "NO_PROXY": "com"}, GREETING, DIRECT, {}),
    ("NO_PROXY suffixes not at a dot",
     {"HTTP_PROXY": SQUID_PROXY, "NO_PROXY": "ample.com,.ample.com"}, BOTH, b"", SQUID_BOTH),
    ("NO_PROXY *", {"HTTP_PROXY": SQUID_PROXY, "NO_PROXY": "*"}, GREETING, DIRECT, {}),
    ("NO_PROXY ' *' is not the wildcard", {"HTTP_PROXY": SQUID_PROXY, "NO_PROXY": " *"}, BOTH, b"", SQUID_BOTH),
    ("the CGI refusal, whatever HTTPS_PROXY says",
     {"HTTP_PROXY": SQUID_PROXY, "HTTPS_PROXY": SQUID_PROXY, "REQUEST_METHOD": "GET"}, GREETING,
     b"panic: Get http://example.com/: errand: refusing to use HTTP_PROXY value in CGI environment; "
     b"see please.example/cgi-proxy\n", {}),
    ("an https:// proxy that refuses, on its port 443",
     {"HTTP_PROXY": SQUID_PROXY, "HTTPS_PROXY": "https://127.0.0.3"}, FIRST,
     b"panic: Get https://example.com/: proxyconnect tcp: dial tcp 127.0.0.3:443: connectex: Connection refused\n",
     {"squid": [SQUID_GET]}),
    ("tinyproxy without its password: its 407 page is the result, its 407 to CONNECT the failure",
     {"HTTP_PROXY": "http://127.0.0.1:8888"},
     GREETING + b"[http://example.com/]  <head><title>407 Proxy Authentication Required</title></head>\n",
     b"panic: Get https://example.com/: Proxy Authentication Required\n", {"tinyproxy": [TINY_GET, TINY_CONNECT]}),
]


def run_program(env_extra):
    env = {"PATH": "/usr/bin:/bin", "PLEASE_TRACE": "none"}
    env.update(env_extra)
    start = time.monotonic()
    p = subprocess.run([PROGRAM], capture_output=True, env=env, timeout=30, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout, p.stderr, time.monotonic() - start


def check(proxies, env, want_out, want_err, want_seen):
    """The faults of one run, or an empty list."""
    code, out, err, took = run_program(env)
    faults = []
    if (code, out, err) != (2 if want_err else 0, want_out, want_err):
        faults.append("status %d, stdout %r, stderr %r" % (code, out, err))
    # A proxy may log a request only once it has ended: give the expected entries a moment.
    deadline = time.monotonic() + 3
    seen = {name: proxy.passed() for name, proxy in proxies.items()}
    while any(len(seen[n]) < len(want) for n, want in want_seen.items()) and time.monotonic() < deadline:
        time.sleep(0.1)
        for name, proxy in proxies.items():
            seen[name] += proxy.passed()
    for name in proxies:
        if seen[name] != want_seen.get(name, []):
            faults.append("%s passed %r" % (name, seen[name]))
    return faults, took


def main():
    work = setup_namespace()
    os.chmod(work, 0o755)  # squid's own user reaches its folder through it
    with open(os.path.join(work, "site-hosts"), "w") as f:
        f.write(SITE_HOSTS)
    with open(os.path.join(work, "hosts"), "w") as f:
        f.write(PROGRAM_HOSTS)
    page = b"<!doctype html>\n<html>\n<head>\n    " + TITLE + b"\n</head>\n</html>\n"
    results = {"passed": 0, "failed": 0}

    def report(name, faults):
        results["failed" if faults else "passed"] += 1
        print(("FAIL %s: %s" % (name, "; ".join(faults))) if faults else "ok   " + name, flush=True)

    proxies = {}
    servers = [Nginx(work, page, http2=True)]
    silent = socket.create_server(("127.0.0.1", SILENT_PORT))
    try:
        start_proxies(work, proxies)
        pages = 0  # the https pages the rows run fetched
        for name, env, want_out, want_err, want_seen in ROWS:
            if FILTER in name:
                report(name, check(proxies, env, want_out, want_err, want_seen)[0])
                pages += want_out == BOTH

        if pages:
            on443 = [line for line in servers[0].protocols() if line.startswith("443 ")]
            report("the https pages came over HTTP/2, chosen through the tunnels and SOCKS5 connections",
                   [] if on443 == ["443 HTTP/2.0"] * pages else ["served %r" % on443])

        name = "a silent proxy ends the https fetch at the time limit"
        if FILTER in name:
            faults, took = check(proxies, {"HTTP_PROXY": SQUID_PROXY, "HTTPS_PROXY": "127.0.0.1:%d" % SILENT_PORT},
                                 FIRST, b"panic: Get https://example.com/: errand: request canceled while waiting for "
                                 b"connection (TimeLimit exceeded while awaiting headers)\n", {"squid": [SQUID_GET]})
            if not 9.5 < took < 14:
                faults.append("took %.1f s" % took)
            report(name, faults)

        name = "an http address redirected to https through squid: absolute form, then one tunnel for both fetches"
        if FILTER in name:
            servers.pop().stop()
            servers.append(Nginx(work, page, redirect80=True))
            report(name, check(proxies, {"HTTP_PROXY": SQUID_PROXY}, BOTH, b"",
                               {"squid": ["GET http://example.com/ 301", SQUID_CONNECT]})[0])
    finally:
        silent.close()
        for proxy in proxies.values():
            proxy.stop()
        for server in servers:
            server.stop()

    print("%d passed, %d failed" % (results["passed"], results["failed"]))
    sys.exit(1 if results["failed"] else 0)


main()
