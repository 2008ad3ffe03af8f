#!/usr/bin/env python3
"""Fault and soak tests of a real qnsmtpd process.

Clients that vanish mid-command, mid-DATA and mid-handshake, never read, send one byte at a
time or flood connections from one address; a full disk; SIGKILL during a stream of messages.
After each fault the driver checks that
  - the server answers a whole normal session (connect to "221") within a second,
  - every connection is gone again (the server's sockets are back to their count before, and
    every "Accept Connection" of the log has its "Close Connection"),
  - every message that got "250 Ok" is on disk byte for byte, no message file is partial, and
    no message of a client that vanished mid-DATA was stored,
  - resident memory is under the bound it prints.
Each fault prints what it did and what it found.

Without --minutes it runs each fault once, small (part of `make test`). With --minutes M it is
the soak: the faults run again and again, heavier, for M minutes, beside a steady stream of
normal messages and a quiet client that sends NOOP every 200 ms; at the end it prints the peak
resident memory and the slowest answer the quiet client got.
"""

import argparse
import os
import random
import re
import resource
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
SENDER = "bob@far.example"
LOCAL = "quarntester@example.com"
ACCOUNT_FOLDER = "QuarnTester"
MIB = 1024 * 1024
SERVICE_CLOSING = b"421 mx.test Service not available, closing transmission channel"

# Faults that need server behaviour which is not built yet: the case stays here, disabled, with
# the reason; remove the entry once the behaviour is there.
DISABLED = {}


# qnsmtpd options of the cases that need a server of their own: short time-outs for the slow
# sender, a per-address limit without the loopback exemption for the limited flood.
SLOW_LORIS_OPTIONS = ["--command-timeout", "2", "--data-timeout", "2"]
SLOW_LORIS_TIMEOUT = 2.0
FLOOD_LIMIT_OPTIONS = ["--max-connections-per-address", "20", "--limit-exemptions", ""]
FLOOD_LIMIT = 20
# Password guessing against a server with its login guard on (and AUTH on plain connections):
# each failure waits GUESS_DELAY_MS more, and GUESS_LOCK failures of one user from one address
# (4 x as many from one address in all) refuse its logins for the rest of the test.
GUESS_DELAY_MS = 100
GUESS_LOCK = 5
GUESS_OPTIONS = ["--tls", "none", "--login-delay", str(GUESS_DELAY_MS), "--login-lock", str(GUESS_LOCK),
                 "--login-lock-time", "600"]
GUESS_USER, GUESS_PASSWORD = "QuarnTester", "harborlights"
# qnsmtpd closes a connection at its tenth over-long or unknown line; a reply to such a line
# echoes at most a few dozen characters, and so does its log line.
BAD_LINES_BOUND = 10
BAD_REPLY_BOUND = 120
JUNK_LOG_BOUND = 64 * 1024


class Failure(Exception):
    pass


def log(text):
    print(text, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def reset_close(sock):
    """Closes with a reset instead of an orderly shutdown."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def vanish(sock, index):
    """Half of the vanishing clients close in order, half reset."""
    if index % 2:
        reset_close(sock)
    else:
        sock.close()


class Client:
    """A blocking SMTP client with a time limit on every wait."""

    def __init__(self, port, timeout=10.0, source=None):
        self.sock = socket.create_connection((HOST, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""

    def line(self):
        while b"\r\n" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise Failure("connection closed while waiting for a reply (got %r)" % self.buffer[:200])
            self.buffer += data
        text, self.buffer = self.buffer.split(b"\r\n", 1)
        return text

    def reply(self):
        lines = [self.line()]
        while len(lines[-1]) >= 4 and lines[-1][3:4] == b"-":
            lines.append(self.line())
        return lines

    def command(self, text, expect=None):
        self.sock.sendall(text.encode() + b"\r\n")
        lines = self.reply()
        if expect is not None and not lines[-1].startswith(expect.encode()):
            raise Failure("%s: expected %s, got %r" % (text, expect, lines))
        return lines

    def close(self):
        self.sock.close()


def message_text(marker, size=2000):
    """A message with its own Message-ID (so the server adds none), a line starting with a dot
    and about `size` bytes of body."""
    lines = ["Message-ID: <%s@faults.test>" % marker, "Subject: %s" % marker, "",
             ".line that starts with a dot", ""]
    row = 0
    while sum(len(l) + 2 for l in lines) < size:
        lines.append("%s %06d %s" % (marker, row, "x" * 60))
        row += 1
    lines.append("END %s" % marker)
    return ("\r\n".join(lines) + "\r\n").encode()


def stuffed(content):
    out = [(b"." + l if l.startswith(b".") else l) for l in content.split(b"\r\n")]
    return b"\r\n".join(out)


def server_receive_queue(port):
    """Bytes waiting unread in the receive queues of the server's connections on `port`."""
    waiting = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.readlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "01":
                waiting += int(fields[4].split(":")[1], 16)
    return waiting


class Ledger:
    """What the clients were promised, and what the folder holds."""

    MARKER = re.compile(rb"^Message-ID: <([^@>]+)@faults\.test>\r$", re.M)

    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()
        self.sent = {}       # marker -> content, every message sent whole
        self.acked = set()   # markers answered "250 Ok"
        self.vanished = set()  # markers of clients that left mid-DATA: must never be stored
        self.files = {}      # file name -> marker (stored files do not change)

    def will_send(self, marker, content):
        with self.lock:
            self.sent[marker] = content

    def ack(self, marker):
        with self.lock:
            self.acked.add(marker)

    def scan(self):
        """Reads the files not seen before; returns the list of problems found."""
        problems = []
        try:
            names = os.listdir(self.folder)
        except FileNotFoundError:
            names = []
        for name in names:
            if name in self.files or not name.endswith(".MSG"):
                continue
            with open(os.path.join(self.folder, name), "rb") as f:
                data = f.read()
            found = self.MARKER.search(data)
            marker = found.group(1).decode() if found else None
            self.files[name] = marker
            if marker is None:
                problems.append("%s holds no message of ours (partial?)" % name)
                continue
            with self.lock:
                content = self.sent.get(marker)
                vanished = marker in self.vanished
            if vanished:
                problems.append("%s holds %s, whose client left in the middle of DATA" % (name, marker))
                continue
            head = data.split(b"\r\n", 4)
            if (content is None or len(head) < 5 or head[0] != b"Return-path: <%s>" % SENDER.encode()
                    or not head[1].startswith(b"Received: from ") or not head[2].startswith(b"\tby ")
                    or not head[3].startswith(b"\t") or head[4] != content):
                problems.append("%s (%s) is not the message sent, byte for byte" % (name, marker))
        with self.lock:
            stored = set(m for m in self.files.values() if m)
            lost = sorted(self.acked - stored)
        if lost:
            problems.append("answered 250 Ok but not on disk: %s" % ", ".join(lost[:10]))
        return problems

    def count_acked(self):
        with self.lock:
            return len(self.acked)

    def file_of(self, marker):
        for name, m in self.files.items():
            if m == marker:
                return name
        return None


class Daemon:
    """One qnsmtpd with its own folders and log."""

    def __init__(self, binary, root, name="qnsmtpd", mailbox=None, extra=(), auth=False):
        self.binary = binary
        self.auth = auth
        self.root = root
        self.name = name
        self.mailbox = mailbox or os.path.join(root, "mailbox")
        self.extra = list(extra)
        self.process = None
        self.port = 0
        self.log_path = os.path.join(root, name + ".log")
        self.log_offset = 0
        self.accepts = 0
        self.closes = 0
        self.refusals = 0
        self.store_errors = []
        # Set while the driver itself kills and restarts the server: dropped connections are expected.
        self.restarting = threading.Event()
        self.generation = 0

    @property
    def account_folder(self):
        return os.path.join(self.mailbox, ACCOUNT_FOLDER)

    def start(self):
        self.generation += 1
        self.port = free_port()
        env = dict(os.environ, HOME=self.root, XDG_DATA_HOME=os.path.join(self.root, "keys"))
        args = [self.binary, "--port", str(self.port), "--tls", "allow", "--hostname", "mx.test",
                "--mailbox", self.mailbox, "--relay", os.path.join(self.mailbox, "RelayQueue")]
        args += ([] if self.auth else ["--no-auth"]) + self.extra
        logfile = open(self.log_path, "ab")
        self.process = subprocess.Popen(args, stdout=logfile, stderr=subprocess.STDOUT, env=env)
        logfile.close()
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise Failure("%s exited at start: %s" % (self.name, self.tail()))
            try:
                c = Client(self.port, timeout=5)
                c.reply()
                c.command("QUIT")
                c.close()
                self.wait_balanced(5)
                return
            except (OSError, Failure):
                time.sleep(0.05)
        raise Failure("%s does not answer: %s" % (self.name, self.tail()))

    def tail(self):
        with open(self.log_path, "rb") as f:
            return f.read()[-2000:].decode(errors="replace")

    def stop(self):
        """SIGTERM; the exit status (a sanitizer's report makes it non-zero)."""
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return "no exit within 60 s"

    def kill(self):
        self.process.kill()
        self.process.wait()

    def status_kb(self, key):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def sockets(self):
        count = 0
        base = "/proc/%d/fd" % self.process.pid
        for fd in os.listdir(base):
            try:
                if os.readlink(os.path.join(base, fd)).startswith("socket:"):
                    count += 1
            except OSError:
                pass
        return count

    def read_log(self):
        with open(self.log_path, "rb") as f:
            f.seek(self.log_offset)
            data = f.read()
        end = data.rfind(b"\n") + 1
        self.log_offset += end
        for line in data[:end].split(b"\n"):
            if line.startswith(b"Accept Connection. Host: "):
                self.accepts += 1
            elif line.startswith(b"Close Connection. Host: "):
                self.closes += 1
            elif line.startswith(b"Error (") and b"Too many connections" in line:
                # Refused by a connection limit: closed (and logged so) without an accept line.
                self.refusals += 1
            elif line.startswith(b"Store error"):
                self.store_errors.append(line.decode(errors="replace"))

    def wait_balanced(self, seconds, open_clients=0):
        """Waits until every connection but `open_clients` is closed; the open count otherwise.
        The server writes the log lines of a busy spell together, 20 ms after the first, so
        the count only counts once the log has been still for a while: a flood whose lines are
        not written yet must not look closed."""
        deadline = time.time() + seconds
        still_since = time.time()
        seen = None
        while True:
            self.read_log()
            if self.log_offset != seen:
                seen, still_since = self.log_offset, time.time()
            open_now = self.accepts + self.refusals - self.closes
            if (open_now == open_clients and time.time() - still_since >= 0.1) or time.time() > deadline:
                return open_now
            time.sleep(0.02)


def session(port, ledger, marker, size=2000, timeout=10.0):
    """One whole normal session with one message; seconds it took."""
    content = message_text(marker, size)
    started = time.monotonic()
    c = Client(port, timeout)
    try:
        c.reply()
        c.command("EHLO client.test", "250")
        c.command("MAIL FROM:<%s>" % SENDER, "250")
        c.command("RCPT TO:<%s>" % LOCAL, "250")
        c.command("DATA", "354")
        ledger.will_send(marker, content)
        c.sock.sendall(stuffed(content) + b".\r\n")
        lines = c.reply()
        if lines != [b"250 Ok"]:
            raise Failure("message %s: %r" % (marker, lines))
        ledger.ack(marker)
        c.command("QUIT", "221")
    finally:
        c.close()
    return time.monotonic() - started


class Background:
    """The soak's company: a steady sender of normal messages and a quiet client that sends NOOP
    every 200 ms and keeps the slowest answer. `pause` holds the sender still during checks."""

    def __init__(self, daemon, ledger):
        self.daemon = daemon
        self.ledger = ledger
        self.stop_event = threading.Event()
        self.pause = threading.Lock()
        self.slowest = 0.0
        self.noops = 0
        self.sent = 0
        self.errors = []
        self.quiet_open = threading.Event()
        self.quiet_generation = 0
        self.threads = [threading.Thread(target=self.steady, daemon=True),
                        threading.Thread(target=self.quiet, daemon=True)]

    def start(self):
        for t in self.threads:
            t.start()
        self.quiet_open.wait(10)

    def steady(self):
        n = 0
        while not self.stop_event.is_set():
            with self.pause:
                n += 1
                try:
                    session(self.daemon.port, self.ledger, "steady-%d" % n, size=random.choice([500, 4000, 30000]))
                    self.sent += 1
                except (OSError, Failure) as e:
                    self.errors.append("steady sender: %s" % e)
            time.sleep(0.02)

    def quiet(self):
        c = None
        while not self.stop_event.is_set():
            try:
                if c is None:
                    generation = self.daemon.generation
                    c = Client(self.daemon.port, 10)
                    c.reply()
                    self.quiet_generation = generation
                    self.quiet_open.set()
                started = time.monotonic()
                c.command("NOOP", "250")
                self.slowest = max(self.slowest, time.monotonic() - started)
                self.noops += 1
            except (OSError, Failure) as e:
                if not self.daemon.restarting.is_set():
                    self.errors.append("quiet client: %s" % e)
                elif self.daemon.restarting.is_set():
                    time.sleep(0.05)
                c = None
            time.sleep(0.2)
        if c:
            c.command("QUIT")
            c.close()

    def finish(self):
        self.stop_event.set()
        for t in self.threads:
            t.join(30)


class Run:
    def __init__(self, args):
        self.args = args
        self.soak = args.minutes > 0
        self.root = tempfile.mkdtemp(prefix="qn-faults-")
        self.daemon = Daemon(args.binary, self.root)
        self.ledger = Ledger(self.daemon.account_folder)
        self.rss_bound_kb = args.rss_bound_mb * 1024
        self.answer_bound = args.answer_bound
        self.problems = []
        self.quiet_slowest, self.quiet_noops = 0.0, 0
        self.tally = {}  # disabled fault -> why
        self.runs = {}   # fault -> (times run, times failed)
        self.peak_kb = 0
        self.slowest_session = 0.0
        self.background = None
        self.counter = 0
        self.baseline_sockets = 0
        self.hello = self.client_hello()

    def marker(self, kind):
        self.counter += 1
        return "%s-%d" % (kind, self.counter)

    @staticmethod
    def client_hello():
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        incoming, out = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = context.wrap_bio(incoming, out, server_hostname="mx.test")
        try:
            tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        return out.read()

    # ---- checks -------------------------------------------------------------------------------

    def open_clients(self):
        return 1 if self.background else 0

    def check(self, fault, did):
        """The checks after one fault; prints one line for it."""
        if self.daemon.process.poll() is not None:
            raise Failure("qnsmtpd died during %s (status %s): %s" % (fault, self.daemon.process.returncode,
                                                                    self.daemon.tail()))
        problems = []
        hold = self.background.pause if self.background else None
        if hold:
            hold.acquire()
        try:
            try:
                took = session(self.daemon.port, self.ledger, self.marker("probe"), timeout=10)
                self.slowest_session = max(self.slowest_session, took)
                if took > self.answer_bound:
                    problems.append("normal session took %.0f ms (bound %.0f ms)" % (took * 1000, self.answer_bound * 1000))
            except (OSError, Failure) as e:
                took = float("nan")
                problems.append("normal session failed: %s" % e)
            open_now = self.daemon.wait_balanced(10, self.open_clients())
            if open_now != self.open_clients():
                problems.append("%d connections still open (log: %d accepted, %d closed)"
                                % (open_now - self.open_clients(), self.daemon.accepts, self.daemon.closes))
            deadline = time.time() + 5
            while self.daemon.sockets() > self.baseline_sockets and time.time() < deadline:
                time.sleep(0.02)
            if self.daemon.sockets() > self.baseline_sockets:
                problems.append("%d sockets open, %d before" % (self.daemon.sockets(), self.baseline_sockets))
            problems += self.ledger.scan()
            rss = self.daemon.status_kb("VmRSS")
            self.peak_kb = max(self.peak_kb, self.daemon.status_kb("VmHWM"))
            if rss > self.rss_bound_kb:
                problems.append("resident memory %d MB over the bound of %d MB" % (rss // 1024, self.rss_bound_kb // 1024))
        finally:
            if hold:
                hold.release()
        status = "ok" if not problems else "FAILED: " + "; ".join(problems)
        log("[%s] %s; normal session %.0f ms; connections all closed; %d accepted messages on disk byte for "
            "byte, nothing lost; resident %d MB (bound %d MB): %s"
            % (fault, did, took * 1000, self.ledger.count_acked(), rss // 1024, self.rss_bound_kb // 1024, status))
        self.problems += ["%s: %s" % (fault, p) for p in problems]

    def restart_baseline(self):
        self.daemon.wait_balanced(10, self.open_clients())
        time.sleep(0.05)
        self.baseline_sockets = self.daemon.sockets()

    # ---- faults -------------------------------------------------------------------------------

    def greeted(self):
        c = Client(self.daemon.port)
        c.reply()
        return c

    def vanish_mid_command(self, n):
        partials = [b"EHLO client.test\r\nMAIL FROM:<bob@far.exa", b"RCPT TO:<", b"NOOP", b"E"]
        for i in range(n):
            c = self.greeted()
            c.sock.sendall(partials[i % len(partials)])
            vanish(c.sock, i)
        return "%d clients left in the middle of a command line (half of them with a reset)" % n

    def vanish_mid_data(self, n):
        for i in range(n):
            marker = self.marker("vanished")
            with self.ledger.lock:
                self.ledger.vanished.add(marker)
            content = stuffed(message_text(marker, 8000))
            c = self.greeted()
            c.command("EHLO client.test", "250")
            c.command("MAIL FROM:<%s>" % SENDER, "250")
            c.command("RCPT TO:<%s>" % LOCAL, "250")
            c.command("DATA", "354")
            # Cut anywhere, also inside the terminator.
            cut = random.choice([len(content) // 2, len(content), len(content) + 1, len(content) + 2])
            c.sock.sendall((content + b".\r\n")[:cut] if cut > len(content) else content[:cut])
            time.sleep(0.005)
            vanish(c.sock, i)
        return "%d clients left in the middle of DATA (cut in the body and inside the terminator)" % n

    def vanish_mid_handshake(self, n):
        for i in range(n):
            c = self.greeted()
            c.command("EHLO client.test", "250")
            c.command("STARTTLS", "220")
            c.sock.sendall(self.hello[:random.randrange(1, len(self.hello))] if i % 3 else b"")
            if i % 3 == 0:
                # A whole handshake, then gone without a close alert.
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                context.check_hostname = False
                context.verify_mode = ssl.CERT_NONE
                reset_close(context.wrap_socket(c.sock, server_hostname="mx.test"))
            else:
                vanish(c.sock, i)
        return "%d clients left in the middle of the TLS handshake after STARTTLS (or right after it)" % n

    def one_byte_at_a_time(self, sessions):
        def run(index):
            marker = self.marker("bytewise")
            content = message_text(marker, 600)
            c = self.greeted()
            try:
                for line in ["EHLO client.test", "MAIL FROM:<%s>" % SENDER, "RCPT TO:<%s>" % LOCAL, "DATA"]:
                    for b in (line + "\r\n").encode():
                        c.sock.sendall(bytes([b]))
                        time.sleep(0.0005)
                    if not c.reply()[-1][:3] in (b"250", b"354"):
                        raise Failure("%s refused" % line)
                self.ledger.will_send(marker, content)
                for b in stuffed(content) + b".\r\n":
                    c.sock.sendall(bytes([b]))
                if c.reply() != [b"250 Ok"]:
                    raise Failure("message sent a byte at a time was refused")
                self.ledger.ack(marker)
                c.command("QUIT", "221")
            except (OSError, Failure) as e:
                errors.append(str(e))
            finally:
                c.close()

        errors = []
        threads = [threading.Thread(target=run, args=(i,)) for i in range(sessions)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.problems += ["one_byte_at_a_time: %s" % e for e in errors]
        return "%d sessions sent every byte in a write of its own" % sessions

    def never_read(self, megabytes):
        before = self.daemon.status_kb("VmRSS")
        c = self.greeted()
        c.sock.settimeout(3)
        line = b"HELP\r\n" * 10000
        sent = 0
        blocked = False
        try:
            while sent < megabytes * 1024 * 1024:
                c.sock.sendall(line)
                sent += len(line)
        except socket.timeout:
            blocked = True
        except OSError:
            pass
        grown = self.daemon.status_kb("VmRSS") - before
        reset_close(c.sock)
        # What the server keeps for one such client is its output bound and a read round, not
        # the replies to everything the client sent.
        bound_kb = 64 * 1024 if self.args.sanitized else 16 * 1024
        if grown > bound_kb:
            self.problems.append("never_read: resident memory grew by %d MB for one client that did not read "
                                 "(bound %d MB)" % (grown // 1024, bound_kb // 1024))
        return "a client sent %d MB of HELP and read nothing (%s); resident memory grew by %d MB meanwhile" % (
            sent // (1024 * 1024), "the server stopped reading it" if blocked else "all taken", grown // 1024)

    def junk_lines(self, blasts):
        """Over-long and unknown lines: each is answered short, the tenth with the 421 line and a
        close; a client that sends such lines without reading is cut off as soon. Replies, log
        and memory stay small whatever was sent."""
        log_before = os.path.getsize(self.daemon.log_path)
        rss_before = self.daemon.status_kb("VmRSS")
        long_line = b"NOOP " + b"A" * (1 << 20) + b"\r\n"
        unknown = b"X" * 400 + b"\r\n"  # within the line bound, but no command
        c = self.greeted()
        replies = []
        try:
            for i in range(BAD_LINES_BOUND * 2):
                c.sock.sendall(long_line if i % 2 else unknown)
                replies.append(c.line())
                if replies[-1].startswith(b"421 "):
                    break
            tail = c.sock.recv(4096)
        except (OSError, Failure) as e:
            tail = ("(%s)" % e).encode()
        c.close()
        if len(replies) != BAD_LINES_BOUND or not replies[-1].startswith(b"421 ") or tail:
            self.problems.append("junk_lines: expected %d replies, the last a 421 and a close; got %r then %r"
                                 % (BAD_LINES_BOUND, replies, tail[:200]))
        longest = max((len(r) for r in replies), default=0)
        if longest > BAD_REPLY_BOUND:
            self.problems.append("junk_lines: a reply of %d bytes (bound %d)" % (longest, BAD_REPLY_BOUND))

        sent_total = 0
        for _ in range(blasts):
            s = socket.create_connection((HOST, self.daemon.port), timeout=10)
            sent = 0
            try:
                while sent < 100 * len(long_line):
                    s.sendall(long_line)
                    sent += len(long_line)
            except OSError:
                pass
            reset_close(s)
            sent_total += sent
            if sent >= 100 * len(long_line):
                self.problems.append("junk_lines: a client sent %d MB of over-long lines without being cut off"
                                     % (sent >> 20))
        self.daemon.wait_balanced(10, self.open_clients())
        grown_log = os.path.getsize(self.daemon.log_path) - log_before
        grown_rss = self.daemon.status_kb("VmRSS") - rss_before
        if grown_log > JUNK_LOG_BOUND * blasts:
            self.problems.append("junk_lines: the log grew by %d kB (bound %d kB)"
                                 % (grown_log >> 10, JUNK_LOG_BOUND * blasts >> 10))
        bound_kb = 64 * 1024 if self.args.sanitized else 16 * 1024
        if grown_rss > bound_kb:
            self.problems.append("junk_lines: resident memory grew by %d MB (bound %d MB)"
                                 % (grown_rss >> 10, bound_kb >> 10))
        return ("%d over-long and unknown lines answered in at most %d bytes each, the last with 421; %d clients "
                "that sent them without reading were cut off after %.1f MB on average; the log grew by %d kB, "
                "resident memory by %d MB" % (len(replies), longest, blasts, sent_total / max(blasts, 1) / 2**20,
                                               grown_log >> 10, grown_rss >> 10))

    def own_daemon(self, name, options, auth=False):
        # Folders of its own each time: a new ledger must not meet the files of an earlier round.
        name = "%s-%d" % (name, self.counter)
        daemon = Daemon(self.args.binary, self.root, name, mailbox=os.path.join(self.root, name), extra=options,
                        auth=auth)
        daemon.start()
        return daemon

    def slow_loris(self):
        """A sender of one byte every 0.3 s, in a command line and in a message: closed with the
        421 line once the line or the block is too slow, while others are served."""
        daemon = self.own_daemon("qnsmtpd-slow", SLOW_LORIS_OPTIONS)
        ledger = Ledger(daemon.account_folder)
        results = []
        try:
            for stage in ("command line", "message"):
                c = Client(daemon.port, timeout=SLOW_LORIS_TIMEOUT * 4)
                c.reply()
                if stage == "message":
                    c.command("EHLO client.test", "250")
                    c.command("MAIL FROM:<%s>" % SENDER, "250")
                    c.command("RCPT TO:<%s>" % LOCAL, "250")
                    c.command("DATA", "354")
                started = time.monotonic()
                closed = None
                c.sock.settimeout(0.3)
                while time.monotonic() - started < SLOW_LORIS_TIMEOUT * 4:
                    try:
                        c.sock.sendall(b"x")
                    except OSError:
                        break
                    try:
                        data = c.sock.recv(4096)
                        closed = data
                        break
                    except socket.timeout:
                        pass
                took = time.monotonic() - started
                c.close()
                if not closed or not closed.startswith(SERVICE_CLOSING):
                    self.problems.append("slow_loris: a slow %s was not closed with the 421 line within %.0f s (got %r)"
                                         % (stage, took, closed))
                results.append("%s closed after %.1f s" % (stage, took))
                took = session(daemon.port, ledger, self.marker("after-slow"))
                if took > self.answer_bound:
                    self.problems.append("slow_loris: normal session took %.0f ms" % (took * 1000))
            self.problems += ["slow_loris: %s" % p for p in ledger.scan()]
        finally:
            daemon.stop()
        return "one byte every 0.3 s with %.0f s time-outs: %s" % (SLOW_LORIS_TIMEOUT, ", ".join(results))

    @staticmethod
    def plain(user, password):
        import base64
        return "AUTH PLAIN " + base64.b64encode(b"\0" + user.encode() + b"\0" + password.encode()).decode()

    def password_guessing(self, guesses):
        """Wrong passwords pipelined on one connection: each refusal waits longer, and after
        GUESS_LOCK of them the user's logins from that address are refused with 454, the right
        password too, so at most GUESS_LOCK passwords are ever tried per lock period. The same
        user from another address logs in at once; 20 clients waiting out their delays leave
        the workers to everyone else."""
        daemon = self.own_daemon("qnsmtpd-guard", GUESS_OPTIONS, auth=True)
        ledger = Ledger(daemon.account_folder)
        found = []
        try:
            c = Client(daemon.port, timeout=60)
            c.reply()
            c.command("EHLO client.test", "250")
            started = time.monotonic()
            c.sock.sendall("".join(self.plain(GUESS_USER, "guess%d" % i) + "\r\n" for i in range(guesses)).encode())
            codes = [c.reply()[-1][:3] for _ in range(guesses)]
            took = time.monotonic() - started
            checked, locked = codes.count(b"535"), codes.count(b"454")
            if checked != GUESS_LOCK or locked != guesses - GUESS_LOCK:
                self.problems.append("password_guessing: of %d guesses %d got 535 and %d got 454, expected %d and %d"
                                     % (guesses, checked, locked, GUESS_LOCK, guesses - GUESS_LOCK))
            # The refusals that were checked wait 1, 2, ... increments, the locked ones one each.
            least = GUESS_DELAY_MS * (GUESS_LOCK * (GUESS_LOCK + 1) // 2 + guesses - GUESS_LOCK) / 1000.0
            if took < least * 0.95:
                self.problems.append("password_guessing: %d guesses answered in %.2f s, less than the %.2f s of "
                                     "their delays" % (guesses, took, least))
            right = c.command(self.plain(GUESS_USER, GUESS_PASSWORD))[-1]
            if not right.startswith(b"454"):
                self.problems.append("password_guessing: the right password during the lock got %r" % right)
            c.close()
            found.append("%d guesses on one connection: %d checked (535), %d refused by the lock (454), %.1f s"
                         % (guesses, checked, locked, took))

            other = Client(daemon.port, source="127.0.0.2")
            other.reply()
            other.command("EHLO other.test", "250")
            started = time.monotonic()
            answer = other.command(self.plain(GUESS_USER, GUESS_PASSWORD))[-1]
            login_took = time.monotonic() - started
            other.command("QUIT")
            other.close()
            if not answer.startswith(b"235") or login_took > self.answer_bound:
                self.problems.append("password_guessing: the right password from another address got %r in %.0f ms"
                                     % (answer, login_took * 1000))
            found.append("the right password from another address: %s in %.0f ms" % (answer[:3].decode(), login_took * 1000))

            waiting = []
            for i in range(20):
                w = Client(daemon.port, timeout=30, source="127.0.0.3")
                w.reply()
                w.command("EHLO waiting.test", "250")
                w.sock.sendall((self.plain("nobody%d" % i, "wrong") + "\r\n").encode())
                waiting.append(w)
            took = session(daemon.port, ledger, self.marker("during-delays"))
            if took > self.answer_bound:
                self.problems.append("password_guessing: a normal session took %.0f ms while 20 clients waited on "
                                     "their login delays" % (took * 1000))
            answers = [w.reply()[-1][:3] for w in waiting]
            for w in waiting:
                w.close()
            if answers.count(b"535") != 20:
                self.problems.append("password_guessing: the 20 waiting clients got %r" % answers)
            found.append("a normal session while 20 clients waited on their delays: %.0f ms" % (took * 1000))
            daemon.stop()
            log_text = open(daemon.log_path, "rb").read().decode(errors="replace")
            for line in ("Login locked: user %s from 127.0.0.1" % GUESS_USER, "Login locked: address 127.0.0.3"):
                if line not in log_text:
                    self.problems.append("password_guessing: no log line %r" % line)
            self.problems += ["password_guessing: %s" % p for p in ledger.scan()]
        finally:
            if daemon.process and daemon.process.poll() is None:
                daemon.stop()
        return "; ".join(found)

    def flood_limited(self):
        """More connections from one address than it may have: the rest get the 421 line and a
        close, and the address is served again once its connections are gone."""
        daemon = self.own_daemon("qnsmtpd-limited", FLOOD_LIMIT_OPTIONS)
        ledger = Ledger(daemon.account_folder)
        clients = []
        refused = 0
        try:
            for _ in range(FLOOD_LIMIT * 2):
                c = Client(daemon.port)
                clients.append(c)
                first = c.line()
                if first.startswith(b"421 "):
                    refused += 1
                elif not first.startswith(b"220 "):
                    self.problems.append("flood_limited: greeting %r" % first)
            if refused != FLOOD_LIMIT:
                self.problems.append("flood_limited: %d of %d connections refused, expected %d"
                                     % (refused, FLOOD_LIMIT * 2, FLOOD_LIMIT))
            for i, c in enumerate(clients):
                vanish(c.sock, i)
            if daemon.wait_balanced(10) != 0:
                self.problems.append("flood_limited: connections still open after the flood")
            took = session(daemon.port, ledger, self.marker("after-limit"))
            if took > self.answer_bound:
                self.problems.append("flood_limited: normal session took %.0f ms" % (took * 1000))
            self.problems += ["flood_limited: %s" % p for p in ledger.scan()]
        finally:
            daemon.stop()
        return "%d connections from one address with a limit of %d: %d refused with 421" % (
            FLOOD_LIMIT * 2, FLOOD_LIMIT, refused)

    def flood(self, n):
        clients = []
        try:
            for _ in range(n):
                s = socket.create_connection((HOST, self.daemon.port), timeout=10)
                clients.append(s)
            # The flood holds its connections while a normal session must still get through.
            took = session(self.daemon.port, self.ledger, self.marker("during-flood"))
            if took > self.answer_bound:
                self.problems.append("flood: a normal session took %.0f ms while %d connections were open" % (took * 1000, n))
            rss = self.daemon.status_kb("VmRSS")
            self.peak_kb = max(self.peak_kb, self.daemon.status_kb("VmHWM"))
            if rss > self.rss_bound_kb:
                self.problems.append("flood: resident %d MB with %d idle connections" % (rss // 1024, n))
        finally:
            for i, s in enumerate(clients):
                vanish(s, i)
        return "%d connections from one address held open at once (normal session meanwhile: %.0f ms, resident %d MB)" % (
            n, took * 1000, rss // 1024)

    def data_memory(self, connections):
        """One message of 25 MiB of empty lines, then clients that each send a 25 MiB DATA block
        and hold it unfinished until the server has read all of it: what the server keeps of a
        message in DATA is a read round and a write chunk, not the message. Every block then ends
        and is stored byte for byte. A server of its own, so its peak is this case's alone."""
        daemon = self.own_daemon("qnsmtpd-memory", [])
        ledger = Ledger(daemon.account_folder)
        problems = ["did not finish"]
        block = 25 * MIB - 64 * 1024
        # Shapes that once cost the most per byte: lines of nothing, bare LFs, one endless line.
        shapes = [b"\r\n", b"\n", b"x" * 1000 + b"\r\n", b"y" * 4096]

        def content_of(marker, shape):
            head = ("Message-ID: <%s@faults.test>\r\nSubject: %s\r\n\r\n" % (marker, marker)).encode()
            body = shape * ((block - len(head)) // len(shape))
            # The terminator counts only after CR LF.
            return head + body + (b"" if body.endswith(b"\r\n") else b"\r\n")

        def begin(c):
            c.reply()
            c.command("EHLO client.test", "250")
            c.command("MAIL FROM:<%s>" % SENDER, "250")
            c.command("RCPT TO:<%s>" % LOCAL, "250")
            c.command("DATA", "354")

        try:
            base_kb = daemon.status_kb("VmHWM")
            marker = self.marker("empty-lines")
            content = content_of(marker, b"\r\n")
            c = Client(daemon.port, timeout=120)
            try:
                begin(c)
                ledger.will_send(marker, content)
                c.sock.sendall(content + b".\r\n")
                if c.reply() != [b"250 Ok"]:
                    raise Failure("the message of empty lines was refused")
                ledger.ack(marker)
                c.command("QUIT", "221")
            finally:
                c.close()
            one_kb = daemon.status_kb("VmHWM") - base_kb

            clients, contents, errors = [], [], []
            for i in range(connections):
                c = Client(daemon.port, timeout=120)
                begin(c)
                clients.append(c)
                contents.append((self.marker("held"), shapes[i % len(shapes)]))
            rss_before_kb = daemon.status_kb("VmRSS")

            def send(index):
                try:
                    marker, shape = contents[index]
                    content = content_of(marker, shape)
                    # Stored with every line ended by CR LF.
                    ledger.will_send(marker, content.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))
                    clients[index].sock.sendall(content)
                except OSError as e:
                    errors.append(str(e))

            threads = [threading.Thread(target=send, args=(i,)) for i in range(connections)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            deadline = time.time() + 120
            while server_receive_queue(daemon.port) > 0 and time.time() < deadline:
                time.sleep(0.05)
            held_kb = daemon.status_kb("VmRSS") - rss_before_kb
            peak_kb = daemon.status_kb("VmHWM") - base_kb
            for i, c in enumerate(clients):
                c.sock.sendall(b".\r\n")
            for i, c in enumerate(clients):
                if c.reply() != [b"250 Ok"]:
                    errors.append("held block %d was refused" % i)
                else:
                    ledger.ack(contents[i][0])
                c.close()
            problems = errors + ledger.scan()
            one_bound_kb = (64 if self.args.sanitized else 8) * 1024
            held_bound_kb = connections * (8 if self.args.sanitized else 2) * 1024
            if one_kb > one_bound_kb:
                problems.append("one message of 25 MiB of empty lines took %d MB (bound %d MB)"
                                % (one_kb // 1024, one_bound_kb // 1024))
            if held_kb > held_bound_kb:
                problems.append("%d connections inside 25 MiB blocks held %d MB (bound %d MB)"
                                % (connections, held_kb // 1024, held_bound_kb // 1024))
            self.problems += ["data_memory: %s" % p for p in problems]
        finally:
            daemon.stop()
        if not problems:
            # 21 messages of 25 MiB: not kept for the rest of a soak.
            shutil.rmtree(daemon.mailbox, ignore_errors=True)
        return ("one 25 MiB message of empty lines: peak grew %d MB; %d connections each inside a 25 MiB block "
                "(empty lines, bare LFs, 1 kB lines, one endless line): %d MB held, peak grew %d MB; all stored"
                % (one_kb // 1024, connections, held_kb // 1024, peak_kb // 1024))

    def sigkill_during_stream(self, streams, acked_before_kill):
        stop = threading.Event()

        def stream(index):
            n = 0
            while not stop.is_set():
                n += 1
                try:
                    session(self.daemon.port, self.ledger, "stream%d-%d-%d" % (index, self.counter, n), size=20000)
                except (OSError, Failure):
                    return

        if self.background:
            self.background.pause.acquire()
        try:
            start = self.ledger.count_acked()
            threads = [threading.Thread(target=stream, args=(i,)) for i in range(streams)]
            for t in threads:
                t.start()
            deadline = time.time() + 30
            while self.ledger.count_acked() - start < acked_before_kill and time.time() < deadline:
                time.sleep(0.002)
            self.daemon.restarting.set()
            self.daemon.kill()
            stop.set()
            for t in threads:
                t.join()
            killed_at = self.ledger.count_acked() - start
            problems = self.ledger.scan()
            # The next start removes what the killed writers left and numbers past the stored files.
            self.daemon.accepts = self.daemon.closes = self.daemon.refusals = 0
            self.daemon.log_offset = os.path.getsize(self.daemon.log_path)
            highest = max((n for n in os.listdir(self.daemon.account_folder) if n.endswith(".MSG")), default="")
            self.daemon.start()
            if self.background:
                deadline = time.time() + 10
                while self.background.quiet_generation != self.daemon.generation and time.time() < deadline:
                    time.sleep(0.02)
            self.daemon.restarting.clear()
            self.restart_baseline()
            leftovers = [n for n in os.listdir(self.daemon.account_folder) if n.startswith(".qn-")]
            if leftovers:
                problems.append("temporary files left after the restart: %s" % leftovers[:5])
            marker = self.marker("after-kill")
            session(self.daemon.port, self.ledger, marker)
            problems += self.ledger.scan()
            name = self.ledger.file_of(marker) or ""
            if len(name) != len("MAIL00000000.MSG") or name <= highest:
                problems.append("first message after the restart is %s, the last before %s: the counter fell behind"
                                % (name, highest))
        finally:
            if self.background:
                self.background.pause.release()
        self.problems += ["sigkill_during_stream: %s" % p for p in problems]
        return ("SIGKILL while %d clients streamed messages of 20 kB (%d acknowledged), restart on the same folders: "
                "no temporary file left, numbering goes on past %s" % (streams, killed_at, highest or "nothing"))

    def disk_full(self):
        """A second qnsmtpd whose mailbox is a small tmpfs; returns None when that cannot be made."""
        if os.geteuid() != 0:
            return None
        mount = os.path.join(self.root, "small-disk")
        os.makedirs(mount)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", mount],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            os.rmdir(mount)
            return None
        daemon = Daemon(self.args.binary, self.root, "qnsmtpd-disk-full", mailbox=os.path.join(mount, "mailbox"))
        ledger = Ledger(daemon.account_folder)
        problems = []
        try:
            daemon.start()
            refused = accepted = 0
            for i in range(40):
                try:
                    session(daemon.port, ledger, "full-%d-%d" % (self.counter, i), size=100000)
                    accepted += 1
                except Failure as e:
                    if "451" not in str(e) and "452" not in str(e):
                        problems.append("unexpected answer on a full disk: %s" % e)
                    refused += 1
                    if refused >= 3:
                        break
            daemon.read_log()
            if refused == 0:
                problems.append("the disk never filled up")
            elif not any("No space left on device" in line for line in daemon.store_errors):
                problems.append("the log does not say why the message was refused: %s" % daemon.store_errors[:2])
            problems += ledger.scan()
            leftovers = [n for n in os.listdir(daemon.account_folder) if n.startswith(".qn-")]
            if leftovers:
                problems.append("temporary files left after the refusals: %s" % leftovers[:5])
            # Room again: the next message is stored.
            for name in sorted(ledger.files)[:3]:
                os.unlink(os.path.join(daemon.account_folder, name))
                ledger.files.pop(name)
            with ledger.lock:
                ledger.acked = set(m for m in ledger.files.values() if m)
            took = session(daemon.port, ledger, "after-full-%d" % self.counter, size=1000)
            if took > self.answer_bound:
                problems.append("session after the disk had room again took %.0f ms" % (took * 1000))
            problems += ledger.scan()
            status = daemon.stop()
            if status != 0:
                problems.append("qnsmtpd exit status %s: %s" % (status, daemon.tail()))
        except (OSError, Failure) as e:
            problems.append(str(e))
            if daemon.process and daemon.process.poll() is None:
                daemon.kill()
        finally:
            subprocess.run(["umount", "-l", mount])
        self.problems += ["disk_full: %s" % p for p in problems]
        self.runs["disk_full"] = (1, 1 if problems else 0)
        log("[disk_full] a 2 MB tmpfs mailbox filled with 100 kB messages: %d stored, then %d refused with 451 "
            "and \"No space left on device\" in the log; after room was made the next message was stored; "
            "every 250 Ok on disk byte for byte, no temporary file left: %s"
            % (accepted, refused, "ok" if not problems else "FAILED: " + "; ".join(problems)))
        return True

    # ---- the run ------------------------------------------------------------------------------

    def fault(self, name, action, *params):
        if name in DISABLED and name not in self.args.enable:
            if name not in self.tally:
                self.tally[name] = "DISABLED: " + DISABLED[name]
                log("[%s] DISABLED: %s" % (name, DISABLED[name]))
            return
        before = len(self.problems)
        try:
            did = action(*params)
        except (OSError, Failure) as e:
            did = "failed to run: %s" % e
            self.problems.append("%s: %s" % (name, e))
        self.check(name, did)
        runs, failed = self.runs.get(name, (0, 0))
        self.runs[name] = (runs + 1, failed + (len(self.problems) > before))

    def round(self, scale):
        self.fault("vanish_mid_command", self.vanish_mid_command, 20 * scale)
        self.fault("vanish_mid_data", self.vanish_mid_data, 10 * scale)
        self.fault("vanish_mid_handshake", self.vanish_mid_handshake, 6 * scale)
        self.fault("one_byte_at_a_time", self.one_byte_at_a_time, 1 if scale == 1 else 4)
        self.fault("never_read", self.never_read, 8 * scale)
        self.fault("junk_lines", self.junk_lines, 2 * scale)
        self.fault("slow_loris", self.slow_loris)
        # Below qnsmtpd's default limit of 1,000 connections in total (loopback has no limit of its own).
        self.fault("flood_one_address", self.flood, 200 if scale == 1 else 800)
        self.fault("flood_limited", self.flood_limited)
        self.fault("password_guessing", self.password_guessing, 15 if scale == 1 else 40)
        self.fault("sigkill_during_stream", self.sigkill_during_stream, 3, 5 * scale)
        self.fault("data_memory", self.data_memory, 20)

    def run(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
        log("qnsmtpd faults: %s, bounds: resident %d MB, normal session %.0f ms"
            % ("soak for %g minutes" % self.args.minutes if self.soak else "each fault once",
               self.args.rss_bound_mb, self.answer_bound * 1000))
        started = time.time()
        try:
            self.daemon.start()
            self.restart_baseline()
            log("baseline: resident %d MB, %d sockets" % (self.daemon.status_kb("VmRSS") // 1024, self.baseline_sockets))
            if not self.soak:
                self.round(1)
            else:
                self.background = Background(self.daemon, self.ledger)
                self.background.start()
                self.restart_baseline()
                rounds = 0
                while time.time() - started < self.args.minutes * 60:
                    rounds += 1
                    log("--- round %d, %.1f minutes in" % (rounds, (time.time() - started) / 60))
                    self.round(5)
                self.background.finish()
                self.problems += self.background.errors
                self.quiet_slowest, self.quiet_noops = self.background.slowest, self.background.noops
                self.background = None
            if self.disk_full() is None:
                log("[disk_full] SKIPPED: needs root to mount a small tmpfs")
                self.tally["disk_full"] = "SKIPPED: needs root to mount a small tmpfs"
            self.peak_kb = max(self.peak_kb, self.daemon.status_kb("VmHWM"))
            status = self.daemon.stop()
            if status != 0:
                self.problems.append("qnsmtpd exit status %s at the end: %s" % (status, self.daemon.tail()))
        except (OSError, Failure) as e:
            self.problems.append("run: %s" % e)
            if self.daemon.process and self.daemon.process.poll() is None:
                self.daemon.kill()
        minutes = (time.time() - started) / 60
        log("per fault:")
        for name, (runs, failed) in self.runs.items():
            log("  %-22s run %d times, %s" % (name, runs, "%d failed" % failed if failed else "nothing lost, all checks held"))
        for name, why in self.tally.items():
            log("  %-22s %s" % (name, why))
        log("figures: %.1f minutes, %d messages accepted and all on disk, peak resident %d MB, slowest normal "
            "session %.0f ms%s"
            % (minutes, self.ledger.count_acked(), self.peak_kb // 1024, self.slowest_session * 1000,
               (", slowest NOOP answer to the quiet client %.0f ms (%d NOOPs)" % (self.quiet_slowest * 1000, self.quiet_noops))
               if self.soak else ""))
        if self.problems:
            log("FAILED:\n  " + "\n  ".join(self.problems))
            log("folders and logs kept in " + self.root)
            return 1
        shutil.rmtree(self.root, ignore_errors=True)
        log("all faults passed")
        return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", required=True, help="the qnsmtpd to test")
    parser.add_argument("--minutes", type=float, default=0, help="soak for this long (0: each fault once)")
    parser.add_argument("--sanitized", action="store_true", help="the binary is a sanitizer build (looser bounds)")
    parser.add_argument("--rss-bound-mb", type=int, default=0, help="resident memory bound")
    parser.add_argument("--answer-bound", type=float, default=1.0, help="seconds a normal session may take")
    parser.add_argument("--enable", default="", help="comma-separated disabled faults to run anyway")
    args = parser.parse_args()
    args.enable = set(filter(None, args.enable.split(",")))
    if not args.rss_bound_mb:
        args.rss_bound_mb = 256 if args.sanitized else 64
    if args.sanitized:
        # AddressSanitizer keeps up to 256 MB of freed blocks in quarantine, which would be
        # measured as the server's memory; a small quarantine still finds use after free.
        options = os.environ.get("ASAN_OPTIONS", "")
        os.environ["ASAN_OPTIONS"] = (options + ":" if options else "") + "quarantine_size_mb=16"
    return Run(args).run()


if __name__ == "__main__":
    sys.exit(main())
