#!/usr/bin/python3
"""Every qnsmtpd benchmark from one command, as one table (`make bench`).

Each row is the median of several runs of qnsmtpd and of its peer, measured one after the
other in this run, their ratio and whether the target holds. qnsmtpd runs as shipped, with no
tuning options.

  postfix    qnsmtpd beside a private Postfix (bench/smtp/postfix_peer.py: an MTA whose cleanup
             flushes each queue file before its 250, every transport discard:), smtp-source
             load, 1 KiB: 20 sessions with many messages each and with one message each, one
             session (one message per connection, and many), and 4 sessions of 10 MiB
             messages with the CPU each message costs; beside them the disk's ceiling for the
             store's own steps (store-ceiling) at 20 threads and at one, the serial bound of
             one session (that ceiling and smtp-sink's round trips one after the other), and
             smtp-sink as the network's ceiling. Rounds alternate which server goes first.
  intake     durable intake from postfix's smtp-source, 20 sessions, 1 KiB and 4 KiB, one
             message per connection and many (-d), in a new folder, a folder already holding
             100,000 messages, and a spool whose consumer deletes each message soon after it
             lands; beside smtp-sink (discards) and aiosmtpd (stores with fsync, as qnsmtpd);
             beside each row the disk's ceiling for the store's steps (store-ceiling, 20
             threads, new folder) and how busy smtp-source itself was (near 100 % it is the
             bottleneck, and the row compares what a message costs the client)
  one        one session, 1 KiB, new folder, against aiosmtpd
  tls        starttls-load (bench/load) against tls-smtp-peer, a bare OpenSSL loop on as many
             threads as qnsmtpd's workers; mailboxes on tmpfs, so the figure is TLS and server;
             with an RSA 2048 certificate, and at 1 and 20 sessions also with an ECDSA P-256
             one (both sides serving the same pair), printed beside the RSA figure
  idle       10,000 idle connections held by one qnsmtpd, plain and after STARTTLS: memory per
             connection from /proc, every one answered on NOOP; accept rate beside a raw
             epoll server
  large      20 sessions of 10 MiB messages: peak resident memory over bytes in flight, MiB/s
             beside smtp-sink

No-loss check in every run that stores: the number of new message files equals the messages
sent, no temporary file is left, and every stored file hashes to what smtp-source sent (the
per-message Date and Message-Id header values aside; every Message-Id appears once).

    bench/run.py [--quick] [--groups postfix,intake,one,tls,idle,large] [--repeat N] [--label TEXT]
                 [--no-record] [--sizes 1024,4096] [--modes 1/conn,many/conn] [--states new,full,spool]

--quick runs the postfix rows only, three rounds of half-length runs (about three minutes),
and does not append to RESULTS.md.
--sizes, --modes and --states run a part of the intake rows only (quicker checks). --repeat
(3) runs every row that many times; the rows whose runs last a second or two (one session,
the accept rate) take 2 x --repeat - 1 runs, since a single host hiccup moves them by a third.

As root the whole run happens in a network namespace of its own with loopback only (the
program re-runs itself under `unshare --net`), so no lookup of any server leaves the machine;
the Postfix rows need root and are skipped, with a line saying so, without it.

Every run gets a folder of its own in a place of its own: the bench's base folder is marked as
a top folder (ext4's "T" attribute), so ext4 spreads the folders made in it over its block
groups. Otherwise each "new folder" run would sit where the previous runs' files were just
deleted, and ext4 without a journal skips every inode freed in the last 30 seconds, one check
each, on every file it creates there: that run would measure a churned folder, not a new one.

Environment: QNSMTPD (build/bin/qnsmtpd), QNSMTPD_ARGS (extra options for every qnsmtpd run,
e.g. "--threads 32"; none by default), BENCH_TMPDIR (where mailboxes and Postfix's queue go:
a real disk, not tmpfs; default /var/tmp), BENCH_REPEAT,
BENCH_PREFILL (messages in the full folder before the first run; default 100000). The full
folder keeps every run's messages as well, so its runs never meet freshly freed inodes.
The table is printed and put at the top of bench/RESULTS.md's tables with date, machine, load
average and commit; older tables stay below it.
"""

import argparse
import asyncio
import datetime
import hashlib
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "smtp"))
import postfix_peer  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BIN = os.path.join(ROOT, "build", "bin")
QNSMTPD = os.environ.get("QNSMTPD", os.path.join(BIN, "qnsmtpd"))
# qnsmtpd runs as shipped; QNSMTPD_ARGS (e.g. "--threads 32") measures other settings.
QNSMTPD_ARGS = os.environ.get("QNSMTPD_ARGS", "").split()
RECIPIENT = "quarntester@example.com"
SENDER = "sender@example.org"
ACCOUNT = "QuarnTester"
PREFILL = int(os.environ.get("BENCH_PREFILL", "100000"))
MIB = 1024 * 1024
RUN_TIMEOUT = 240


def die(text):
    print("bench: " + text, file=sys.stderr)
    sys.exit(1)


def tool(name):
    for folder in ("/usr/sbin", "/usr/bin"):
        path = os.path.join(folder, name)
        if os.access(path, os.X_OK):
            return path
    return shutil.which(name)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_accepting(proc, port, log):
    for _ in range(300):
        if proc.poll() is not None:
            die("server exited before accepting:\n" + tail(log))
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    die("server does not accept on port %d:\n%s" % (port, tail(log)))


def tail(path, lines=20):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


def raise_nofile():
    """Descriptor limit up to the hard limit: 10,000 connections need more than the usual 1,024."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 65536 if hard == resource.RLIM_INFINITY else min(65536, hard)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


class Server:
    """One server process on a free port, stopped by its process id."""

    def __init__(self, argv, folder, env=None):
        self.port = free_port()
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.log = os.path.join(folder, "server.log")
        argv = [a.replace("{port}", str(self.port)) for a in argv]
        with open(self.log, "w") as log:
            self.proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=env,
                                         preexec_fn=raise_nofile)
        wait_accepting(self.proc, self.port, self.log)

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def status_kib(self, key):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                print("bench: server %d ignored SIGTERM; killing it" % self.proc.pid, file=sys.stderr)
                self.proc.kill()
                self.proc.wait()


def start_qnsmtpd(folder, extra=()):
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(folder, "xdg"), HOME=folder)
    return Server([QNSMTPD, "--port", "{port}", "--bind", "127.0.0.1", "--no-auth",
                   "--mailbox", os.path.join(folder, "MailBox"),
                   "--relay", os.path.join(folder, "MailBox", "RelayQueue")] + list(extra) + QNSMTPD_ARGS,
                  folder, env)


def start_aiosmtpd(folder, first=1):
    return Server([sys.executable, os.path.join(HERE, "smtp", "aiosmtpd_peer.py"), "--port", "{port}",
                   "--dir", os.path.join(folder, "MailBox", ACCOUNT), "--first", str(first)], folder)


def start_sink(folder):
    user = ["-u", "nobody"] if os.geteuid() == 0 else []
    return Server([tool("smtp-sink")] + user + ["127.0.0.1:{port}", "256"], folder)


# --- what smtp-source sends -----------------------------------------------------------------

VARIABLE_HEADER = re.compile(rb"^(date|message-id|received|return-path):", re.I)


def normalize(data):
    """The message without the values that differ per message (Date, Message-Id) and the trace fields a server adds (Return-path, Received)."""
    head, sep, body = data.partition(b"\r\n\r\n")
    kept, skipping = [], False
    for line in head.split(b"\r\n"):
        if line[:1] in (b" ", b"\t") and skipping:
            continue
        skipping = bool(VARIABLE_HEADER.match(line))
        if not skipping:
            kept.append(line)
    return b"\r\n".join(kept) + sep + body


def message_id(data):
    m = re.search(rb"^message-id:\s*(\S+)", data.partition(b"\r\n\r\n")[0], re.I | re.M)
    return m.group(1) if m else None


def reference_hash(size, source_opts):
    """Hash of one message as smtp-source sends it, captured by an in-process aiosmtpd."""
    from aiosmtpd.controller import Controller

    captured = []

    class Capture:
        async def handle_DATA(self, server, session, envelope):
            captured.append(envelope.original_content)
            return "250 OK"

    port = free_port()
    controller = Controller(Capture(), hostname="127.0.0.1", port=port, decode_data=False)
    controller.start()
    try:
        subprocess.run([tool("smtp-source")] + source_opts + ["-s", "1", "-m", "1", "-l", str(size), "-t",
                        RECIPIENT, "-f", SENDER, "127.0.0.1:%d" % port], check=True, capture_output=True,
                       timeout=60)
    finally:
        controller.stop()
    if len(captured) != 1:
        die("could not capture smtp-source's message")
    return hashlib.sha256(normalize(captured[0])).hexdigest()


class Checker:
    """Counts and hashes stored messages; also the spool consumer that deletes them."""

    def __init__(self, folder, expected_hash, skip=frozenset()):
        self.folder, self.expected, self.skip = folder, expected_hash, skip
        self.count, self.bad, self.ids, self.duplicates = 0, 0, set(), 0
        self.taken = []
        self.stop_flag = threading.Event()
        self.thread = None

    def take(self, name, delete):
        path = os.path.join(self.folder, name)
        try:
            with open(path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return
        self.count += 1
        self.taken.append(name)
        if hashlib.sha256(normalize(data)).hexdigest() != self.expected:
            self.bad += 1
        mid = message_id(data)
        if mid in self.ids:
            self.duplicates += 1
        self.ids.add(mid)
        if delete:
            os.unlink(path)

    def names(self):
        try:
            return [e.name for e in os.scandir(self.folder) if e.name.startswith("MAIL") and e.name.endswith(".MSG")
                    and e.name not in self.skip]
        except FileNotFoundError:
            return []

    def consume(self):
        def loop():
            while not self.stop_flag.is_set():
                for name in self.names():
                    self.take(name, True)
                time.sleep(0.01)
        self.thread = threading.Thread(target=loop, daemon=True)
        self.thread.start()

    def finish(self, delete_after=False):
        if self.thread:
            self.stop_flag.set()
            self.thread.join()
        for name in self.names():
            self.take(name, delete_after)

    def verify(self, what, expected_count, root):
        problems = []
        if self.count != expected_count:
            problems.append("stored %d of %d" % (self.count, expected_count))
        if self.bad:
            problems.append("%d stored files differ from what was sent" % self.bad)
        if self.duplicates:
            problems.append("%d messages stored twice" % self.duplicates)
        temps = [os.path.join(d, n) for d, _, files in os.walk(root) for n in files
                 if n.startswith(".qn-") or n.startswith(".peer-")]
        if temps:
            problems.append("temporary files left: %s" % temps[:3])
        if problems:
            die("LOST MESSAGES (%s): %s" % (what, "; ".join(problems)))


# --- one smtp-source measurement ------------------------------------------------------------

def smtp_source(port, sessions, messages, size, opts, clients=1):
    """(seconds, smtp-source's own CPU seconds): when the two are close the client is the
    bottleneck, and the rate measures what each message costs the client against that server.
    CLIENTS > 1 splits the sessions and messages over that many smtp-source processes, for
    loads where one of them would be busy all the time."""
    # Only smtp-source ends as a child of this process meanwhile (servers end after it).
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    procs = [subprocess.Popen([tool("smtp-source")] + opts + ["-s", str(sessions // clients), "-m",
                               str(messages // clients), "-l", str(size), "-t", RECIPIENT, "-f", SENDER,
                               "127.0.0.1:%d" % port], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
             for _ in range(clients)]
    outputs = []
    for proc in procs:
        try:
            outputs.append((proc.communicate(timeout=RUN_TIMEOUT)[0], proc.returncode))
        except subprocess.TimeoutExpired:
            for p in procs:
                p.kill()
            die("smtp-source took longer than %d s" % RUN_TIMEOUT)
    seconds = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    for out, code in outputs:
        if code != 0 or re.search(r"fatal|error|warning", out, re.I):
            die("smtp-source failed:\n" + out[-2000:])
    return seconds, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


class Work:
    def __init__(self, base):
        self.base = base
        self.prefilled = None

    def folder(self, name):
        path = tempfile.mkdtemp(prefix=name + ".", dir=self.base)
        return path

    def discard(self, folder):
        """Sets a finished run's folder aside; it is deleted with the rest at the end. ext4
        without a journal skips every inode freed in the last minute, one by one, when it makes
        a file: deleting thousands of files here would charge the next run, whichever server
        it measures, up to a millisecond per message."""
        done = os.path.join(self.base, "done")
        os.makedirs(done, exist_ok=True)
        os.rename(folder, os.path.join(done, os.path.basename(folder)))

    def full_folder(self):
        """A mailbox folder holding PREFILL messages (made once, kept across runs): (root, the
        names already there, the first free number). Each run's messages stay in it too, so
        no run meets the holes of the previous run's deletions (see make_base)."""
        if self.prefilled is None:
            root = os.path.join(self.base, "full")
            box = os.path.join(root, "MailBox", ACCOUNT)
            os.makedirs(box)
            filler = b"Subject: old\r\n\r\n" + b"x" * 200 + b"\r\n"
            names = set()
            for n in range(1, PREFILL + 1):
                name = "MAIL%08d.MSG" % n
                with open(os.path.join(box, name), "wb") as f:
                    f.write(filler)
                names.add(name)
            os.sync()
            self.prefilled = (root, names)
        root, names = self.prefilled
        return root, frozenset(names), max(int(re.sub(r"\D", "", n) or 0) for n in names) + 1

    def keep_in_full_folder(self, names):
        self.prefilled[1].update(names)


def intake_run(work, server_name, state, sessions, messages, size, opts, expected, clients=1):
    """One measurement; returns (msgs/s, server CPU seconds per message, smtp-source's CPU
    seconds per message, the share of the run smtp-source was on a CPU)."""
    skip, first = frozenset(), 1
    if state == "full":
        folder, skip, first = work.full_folder()
    else:
        folder = work.folder(server_name)
    if server_name == "qnsmtpd":
        server = start_qnsmtpd(folder, ["--tls", "none"])
    elif server_name == "aiosmtpd":
        server = start_aiosmtpd(folder, first)
    else:
        server = start_sink(folder)
    box = os.path.join(folder, "MailBox", ACCOUNT)
    checker = Checker(box, expected, skip)
    if state == "spool" and server_name != "smtp-sink":
        checker.consume()
    try:
        # The server's start (for a full folder: finding the highest number among its files)
        # is not part of the cost of a message.
        started_cpu = server.cpu_seconds()
        seconds, client_cpu = smtp_source(server.port, sessions, messages, size, opts, clients)
        cpu = server.cpu_seconds() - started_cpu
    finally:
        server.stop()
    if server_name != "smtp-sink":
        checker.finish()
        checker.verify("%s %s %d sessions" % (server_name, state, sessions), messages, folder)
    if state != "full":
        work.discard(folder)
    else:
        work.keep_in_full_folder(checker.taken)
        os.unlink(server.log)
    return messages / seconds, cpu / messages, client_cpu / messages, client_cpu / seconds


def store_ceiling(work, size, threads=20, files=4000):
    """Files/s of the store's own steps (store-ceiling: unnamed file, write, flush, link, flush)
    from THREADS threads in a new folder: no intake row at that many sessions can store faster."""
    folder = work.folder("ceiling")
    r = subprocess.run([os.path.join(BIN, "store-ceiling"), "--dir", folder, "--threads", str(threads), "--size",
                        str(size), "--files", str(files)], capture_output=True, text=True, timeout=RUN_TIMEOUT)
    work.discard(folder)
    m = re.search(r"(\d+) files/s", r.stdout)
    if r.returncode != 0 or not m:
        die("store-ceiling failed: " + r.stdout + r.stderr)
    return float(m.group(1))


def median(values):
    return statistics.median(values)


# --- table ----------------------------------------------------------------------------------

class Table:
    def __init__(self):
        self.rows = []

    def add(self, row, figure, ours, peer_name, peer, target, met, note="", ratio=None):
        """MET None: a row shown beside the others, with no target of its own. RATIO: when
        not ours / peer (a median of paired runs' ratios)."""
        if ratio is None:
            ratio = ours / peer if peer else 0.0
        verdict = "-" if met is None else "target met" if met else "missed"
        self.rows.append((row, figure, ours, peer_name, peer, ratio, target, verdict, note))
        print("  %-44s %s %.1f vs %s %.1f = %.2fx  %s  %s" % (row, figure, ours, peer_name, peer, ratio,
                                                            {"-": "", "missed": "MISSED"}.get(verdict, "met"), note),
              flush=True)

    def markdown(self):
        out = ["| row | figure | qnsmtpd | peer | peer figure | ratio | target | result | beside it |",
               "|---|---|---:|---|---:|---:|---|---|---|"]
        for row, figure, ours, peer_name, peer, ratio, target, verdict, note in self.rows:
            out.append("| %s | %s | %s | %s | %s | %.2f | %s | %s | %s |" % (
                row, figure, fmt(ours), peer_name, fmt(peer), ratio, target, verdict, note))
        return "\n".join(out)


def fmt(x):
    return "%.0f" % x if abs(x) >= 100 else "%.1f" % x


INTAKE_SIZES, INTAKE_MODES, INTAKE_STATES = (1024, 4096), (("1/conn", []), ("many/conn", ["-d"])), ("new", "full", "spool")


def group_intake(table, work, repeat):
    sizes, modes, states = INTAKE_SIZES, INTAKE_MODES, INTAKE_STATES
    for size in sizes:
        ceiling = median([store_ceiling(work, size) for _ in range(repeat)])
        for mode, opts in modes:
            expected = reference_hash(size, opts)
            sink_runs = [intake_run(work, "smtp-sink", "new", 20, 1000, size, opts, expected) for _ in range(repeat)]
            sink = median([r[0] for r in sink_runs])
            sink_client = median([r[2] for r in sink_runs]), median([r[3] for r in sink_runs])
            for state in states:
                qn, cpu, client, aio = [], [], [], []
                for _ in range(repeat):
                    rate, per, client_per, busy = intake_run(work, "qnsmtpd", state, 20, 600, size, opts, expected)
                    qn.append(rate)
                    cpu.append(per)
                    client.append((client_per, busy))
                    aio.append(intake_run(work, "aiosmtpd", state, 20, 200, size, opts, expected)[0])
                q, a = median(qn), median(aio)
                table.add("intake 20 sessions %d KiB %s, %s folder" % (size // 1024, mode, state), "msgs/s", q,
                          "smtp-sink", sink, ">= 1.0x smtp-sink, >= 8x aiosmtpd", q >= sink and q >= 8 * a,
                          "aiosmtpd %s (%.1fx); CPU %.0f us/msg; disk ceiling %s files/s (%.2fx); "
                          "smtp-source %.0f us/msg, %.0f%% busy (%.0f us, %.0f%% with smtp-sink)"
                          % (fmt(a), q / a, median(cpu) * 1e6, fmt(ceiling), q / ceiling,
                             median([c[0] for c in client]) * 1e6, median([c[1] for c in client]) * 100,
                             sink_client[0] * 1e6, sink_client[1] * 100))


# --- beside Postfix: an MTA that also has each message on disk before its 250 -----------------

# (row, sessions, messages, size, smtp-source options, smtp-source processes, store-ceiling
# threads or 0). 20 sessions keep one smtp-source busy all the time (it spends 170 us on a
# message of a storing server, 40 on one of smtp-sink), so those loads come from two of them:
# with one, 20 sessions of many messages each reached 5,700-6,800 msgs/s of qnsmtpd, with two
# 8,300-8,400 and with four 8,600 (a 20-thread store-ceiling of 8,900 files/s beside them).
# A new connection per message costs smtp-source more still: two of them were 80 % busy at
# 5,500-7,200 msgs/s of qnsmtpd, four (five sessions each) 44 % at 7,800-7,900. 10 MiB
# messages: one smtp-source holding 1, 2, 4 or 8 sessions gave 53, 84-99, 84-89 and 84-87
# msgs/s of qnsmtpd (about a GB/s), two holding two sessions each 164-168 and four holding one
# each 154-156, so that load comes from four processes of one session each.
POSTFIX_LOADS = (
    ("20 sessions, many messages each, 1 KiB", 20, 12000, 1024, ["-d"], 2, 20),
    ("20 sessions, one message each, 1 KiB", 20, 6000, 1024, [], 4, 20),
    ("one session, sequential, 1 KiB, one message per connection", 1, 1500, 1024, [], 1, 1),
    ("one session, sequential, 1 KiB, many messages per connection", 1, 3000, 1024, ["-d"], 1, 1),
    ("4 sessions, 10 MiB messages", 4, 60, 10 * MIB, [], 4, 0),
)
POSTFIX_SCALE = 1.0  # --quick sends fewer messages per run


def postfix_run(postfix, sessions, messages, size, opts, clients):
    """(msgs/s, CPU seconds per message of every Postfix process, counted until its queue is
    empty again: delivery to discard: is part of what Postfix does for each message)."""
    started = postfix.cpu_seconds()
    seconds = smtp_source(postfix.port, sessions, messages, size, opts, clients)[0]
    if not postfix.drain():
        die("Postfix still has %d messages queued a minute after the run" % postfix.queued())
    return messages / seconds, (postfix.cpu_seconds() - started) / messages


def start_postfix(work):
    """A private Postfix on a free port, warmed up (its smtpd processes started), or None with
    the reason printed."""
    why = postfix_peer.usable()
    if why:
        print("bench: the Postfix rows are skipped: %s (a private Postfix needs root)" % why, flush=True)
        return None
    postfix = postfix_peer.PrivatePostfix(work.folder("postfix"), free_port())
    try:
        for _ in range(300):
            try:
                socket.create_connection(("127.0.0.1", postfix.port), 0.5).close()
                break
            except OSError:
                time.sleep(0.05)
        smtp_source(postfix.port, 20, 400, 1024, ["-d"])
        postfix.drain()
    except BaseException:
        postfix.stop()
        raise
    return postfix


def group_postfix(table, work, repeat):
    """qnsmtpd as shipped beside a private Postfix. Each round runs every load once on each
    server, first qnsmtpd or first Postfix in turn, each run after a sync so that neither
    meets the other's writes, and the disk's ceiling and smtp-sink right beside them. The disk
    of this shared machine drifts by half within minutes, so every ratio is the median of the
    rounds' own ratios; the figures are medians too."""
    postfix = start_postfix(work)
    rounds = {load[0]: [] for load in POSTFIX_LOADS}
    try:
        for round_ in range(repeat):
            for row, sessions, messages, size, opts, clients, threads in POSTFIX_LOADS:
                messages = max(sessions * clients, int(messages * POSTFIX_SCALE))
                expected = reference_hash(size, opts)
                got = {}
                order = ("qn", "pf") if round_ % 2 == 0 else ("pf", "qn")
                steps = order + (("ceiling",) if threads else ()) + (("sink",) if size < MIB else ())
                for step in steps:
                    os.sync()
                    if step == "qn":
                        got["qn"], got["qn_cpu"] = intake_run(work, "qnsmtpd", "new", sessions, messages, size,
                                                              opts, expected, clients)[:2]
                    elif step == "pf" and postfix:
                        got["pf"], got["pf_cpu"] = postfix_run(postfix, sessions, messages, size, opts, clients)
                    elif step == "ceiling":
                        got["ceiling"] = store_ceiling(work, size, threads, 4000 if threads > 1 else 1000)
                    elif step == "sink":
                        got["sink"] = intake_run(work, "smtp-sink", "new", sessions, messages, size, opts,
                                                 expected, clients)[0]
                if "ceiling" in got and "sink" in got and sessions == 1:
                    # One session does each message's round trips and its flushes one after the
                    # other: no server gets past the two ceilings added up.
                    got["bound"] = 1 / (1 / got["ceiling"] + 1 / got["sink"])
                rounds[row].append(got)
    finally:
        if postfix:
            postfix.stop()

    def ratio(runs, ours, peer):
        return median([r[ours] / r[peer] for r in runs])

    for row, sessions, messages, size, opts, clients, threads in POSTFIX_LOADS:
        runs = rounds[row]
        fig = {key: median([r[key] for r in runs]) for key in runs[0]}
        q = fig["qn"]
        cpu_note = "CPU %s us/msg" % fmt(fig["qn_cpu"] * 1e6)
        if postfix:
            cpu_note += " (Postfix %s, %.2fx)" % (fmt(fig["pf_cpu"] * 1e6), ratio(runs, "qn_cpu", "pf_cpu"))
            r = ratio(runs, "qn", "pf")
            table.add(row, "msgs/s", q, "Postfix", fig["pf"], ">= 2.0x Postfix", r >= 2.0, cpu_note, r)
        if threads:
            # A target where only the server's own work can fall short; with a connection per
            # message at 20 sessions the connections cost more than the store, so only beside it.
            target = {20: 0.9, 1: 0.8}[threads] if opts or sessions == 1 else None
            r = ratio(runs, "qn", "ceiling")
            table.add(row, "msgs/s", q, "store-ceiling, %d thread%s" % (threads, "s" * (threads > 1)),
                      fig["ceiling"], ">= %.1fx store-ceiling" % target if target else "beside it",
                      None if target is None else r >= target, "" if postfix else cpu_note, r)
        if "bound" in fig:
            table.add(row, "msgs/s", q, "serial bound", fig["bound"], "none", None,
                      "1 / (1 / store-ceiling + 1 / smtp-sink)", ratio(runs, "qn", "bound"))
        if "sink" in fig:
            table.add(row, "msgs/s", q, "smtp-sink (network ceiling)", fig["sink"], "none", None,
                      "smtp-sink discards", ratio(runs, "qn", "sink"))
        if postfix and size >= MIB:
            r = ratio(runs, "qn_cpu", "pf_cpu")
            table.add(row, "CPU ms/msg", fig["qn_cpu"] * 1e3, "Postfix", fig["pf_cpu"] * 1e3, "<= 0.6x Postfix",
                      r <= 0.6, "", r)


def short_repeat(repeat):
    """Runs for a row whose runs last a second or two (one session, the accept rate): one host
    hiccup moves such a run by a third, so these rows take more runs than --repeat."""
    return 2 * repeat - 1


def group_one(table, work, repeat):
    expected = reference_hash(1024, [])
    qn, aio = [], []
    for _ in range(short_repeat(repeat)):
        qn.append(intake_run(work, "qnsmtpd", "new", 1, 300, 1024, [], expected)[0])
        aio.append(intake_run(work, "aiosmtpd", "new", 1, 200, 1024, [], expected)[0])
    q, a = median(qn), median(aio)
    table.add("intake 1 session 1 KiB 1/conn, new folder", "msgs/s", q, "aiosmtpd", a, ">= 2x aiosmtpd", q >= 2 * a)


KEY_TYPES = {"rsa": ["rsa:2048"], "ec": ["ec", "-pkeyopt", "ec_paramgen_curve:P-256"]}


def make_certificate(work, key_type="rsa"):
    folder = work.folder("cert")
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey"] + KEY_TYPES[key_type] + ["-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=localhost"], check=True, capture_output=True)
    return cert, key


def tls_figure(port, sessions, total, size):
    r = subprocess.run([os.path.join(BIN, "starttls-load"), "--port", str(port), "--sessions", str(sessions),
                        "--total", str(total), "--size", str(size)], capture_output=True, text=True,
                       timeout=RUN_TIMEOUT)
    m = re.search(r"sessions_per_s=([\d.]+)", r.stdout)
    if r.returncode != 0 or not m:
        die("starttls-load failed: " + r.stdout + r.stderr)
    return float(m.group(1))


def qnsmtpd_threads():
    """Workers qnsmtpd runs with: --threads from QNSMTPD_ARGS, else what its --help names."""
    if "--threads" in QNSMTPD_ARGS:
        return int(QNSMTPD_ARGS[QNSMTPD_ARGS.index("--threads") + 1])
    m = re.search(r"--threads N .*?\(default:.*?up to (\d+)", subprocess.run([QNSMTPD, "--help"], capture_output=True,
                                                                           text=True).stdout, re.S)
    return int(m.group(1)) if m else 32


def tls_medians(shm, repeat, threads, sessions, total, size, cert, key):
    """Median sessions/s of qnsmtpd and of the OpenSSL loop, both serving the pair cert/key."""
    qn, peer = [], []
    for _ in range(repeat):
        folder = tempfile.mkdtemp(dir=shm)
        server = start_qnsmtpd(folder, ["--tls", "require", "--cert", cert, "--key", key])
        try:
            qn.append(tls_figure(server.port, sessions, total, size))
        finally:
            server.stop()
        stored = len([n for n in os.listdir(os.path.join(folder, "MailBox", ACCOUNT)) if n.endswith(".MSG")])
        if stored != total:
            die("LOST MESSAGES (qnsmtpd over TLS): stored %d of %d" % (stored, total))
        check_tls_files(os.path.join(folder, "MailBox", ACCOUNT), size)
        shutil.rmtree(folder)
        folder = tempfile.mkdtemp(dir=shm)
        server = Server([os.path.join(BIN, "tls-smtp-peer"), "--port", "{port}", "--cert", cert, "--key",
                         key, "--threads", str(threads), "--dir", os.path.join(folder, "box")], folder)
        try:
            peer.append(tls_figure(server.port, sessions, total, size))
        finally:
            server.stop()
        shutil.rmtree(folder)
    return median(qn), median(peer)


def group_tls(table, work, repeat):
    rsa, ec = make_certificate(work, "rsa"), make_certificate(work, "ec")
    shm = tempfile.mkdtemp(prefix="qnsmtpd-bench-tls.", dir="/dev/shm")
    threads = qnsmtpd_threads()
    size = 1024
    try:
        for sessions, total in ((1, 200), (20, 1000), (4, 500), (15, 1000)):
            target = ">= 0.8x OpenSSL loop" if sessions in (1, 20) else "grows with cores"
            runs = short_repeat(repeat) if sessions == 1 else repeat
            q, p = tls_medians(shm, runs, threads, sessions, total, size, *rsa)
            table.add("STARTTLS sessions, %d concurrent, 1 KiB" % sessions, "sessions/s", q, "OpenSSL loop", p,
                      target, q >= 0.8 * p, "%d threads each" % threads)
            if sessions not in (1, 20):
                continue
            # The cheaper handshake, beside the RSA row above.
            e, pe = tls_medians(shm, runs, threads, sessions, total, size, *ec)
            table.add("STARTTLS sessions, %d concurrent, 1 KiB, ECDSA P-256" % sessions, "sessions/s", e,
                      "OpenSSL loop", pe, target, e >= 0.8 * pe,
                      "%d threads each; %.1fx qnsmtpd with RSA 2048" % (threads, e / q if q else 0.0))
    finally:
        shutil.rmtree(shm, ignore_errors=True)


def check_tls_files(folder, size):
    sys.path.insert(0, HERE)
    body = make_body(size)
    for name in os.listdir(folder):
        if name.endswith(".MSG"):
            with open(os.path.join(folder, name), "rb") as f:
                if normalize(f.read()) != body:
                    die("LOST MESSAGES (qnsmtpd over TLS): %s differs from what was sent" % name)


def make_body(size):
    """What starttls-load sends (bench/load/LoadSocket.h MakeBody)."""
    body = bytearray(b"Subject: load\r\n\r\n")
    line = 0
    while size - min(size, len(body)) >= 3:
        body += bytes([ord("a") + line % 26])
        line += 1
        room = size - len(body)
        body += b"x" * (77 if room > 79 else room - 2) + b"\r\n"
    return bytes(body)


def idle_figures(args):
    r = subprocess.run([os.path.join(BIN, "idle-connections")] + args, capture_output=True, text=True,
                       timeout=RUN_TIMEOUT)
    figures = dict(kv.split("=") for kv in r.stdout.split())
    if r.returncode != 0:
        die("idle-connections failed: " + r.stdout + r.stderr)
    return {k: float(v) for k, v in figures.items()}


def no_connection_limits():
    """Options that lift qnsmtpd's limit of connections in total (none for a build that has no
    limits). The per-address limit stays at its default, as a deployed server has it: the
    benchmark's loopback clients are exempt, but every admission still counts them."""
    help_text = subprocess.run([QNSMTPD, "--help"], capture_output=True, text=True).stdout
    if "--max-connections" not in help_text:
        return []
    return ["--max-connections", "0"]


def group_idle(table, work, repeat, count=10000):
    cert, key = make_certificate(work)
    for tls in (False, True):
        per, rate, peer = [], [], []
        for _ in range(short_repeat(repeat) if not tls else max(1, repeat - 1)):
            folder = work.folder("idle")
            extra = ["--tls", "require", "--cert", cert, "--key", key] if tls else ["--tls", "none"]
            extra += no_connection_limits()
            server = start_qnsmtpd(folder, extra)
            try:
                time.sleep(0.3)
                f = idle_figures(["--port", str(server.port), "--pid", str(server.proc.pid), "--count", str(count)]
                                 + (["--starttls"] if tls else []))
            finally:
                server.stop()
            work.discard(folder)
            per.append(f["bytes_per_connection"])
            rate.append(f["accept_per_s"])
            if not tls:
                peer.append(idle_figures(["--peer", "--count", str(count)])["accept_per_s"])
        limit = 12 * 1024 if tls else 4 * 1024
        kind = "after STARTTLS" if tls else "plain"
        table.add("%d idle connections, %s" % (count, kind), "bytes/connection", median(per), "limit", limit,
                  "< %d KiB" % (limit // 1024), median(per) < limit, "all answered NOOP")
        if not tls:
            q, p = median(rate), median(peer)
            table.add("accept rate, %d connections, 8 clients" % count, "connections/s", q, "epoll peer", p,
                      ">= 0.8x epoll peer", q >= 0.8 * p)


def group_large(table, work, repeat):
    size, sessions, messages = 10 * MIB, 20, 20
    expected = reference_hash(size, [])
    qn, hwm, sink = [], [], []
    for _ in range(repeat):
        folder = work.folder("large")
        server = start_qnsmtpd(folder, ["--tls", "none"])
        checker = Checker(os.path.join(folder, "MailBox", ACCOUNT), expected)
        try:
            base = server.status_kib("VmRSS")
            seconds = smtp_source(server.port, sessions, messages, size, [])[0]
            peak = server.status_kib("VmHWM")
        finally:
            server.stop()
        checker.finish()
        checker.verify("qnsmtpd 10 MiB", messages, folder)
        work.discard(folder)
        qn.append(messages * size / MIB / seconds)
        hwm.append((peak - base) * 1024 / (sessions * size))
        folder = work.folder("large-sink")
        server = start_sink(folder)
        try:
            sink.append(messages * size / MIB / smtp_source(server.port, sessions, messages, size, [])[0])
        finally:
            server.stop()
        work.discard(folder)
    table.add("20 sessions of 10 MiB", "peak RSS / bytes in flight", median(hwm), "limit", 3.0, "<= 3x",
              median(hwm) <= 3.0)
    table.add("20 sessions of 10 MiB", "MiB/s", median(qn), "smtp-sink", median(sink), "beside smtp-sink", True)


FS_IOC_GETFLAGS, FS_IOC_SETFLAGS, FS_TOPDIR_FL = 0x80086601, 0x40086602, 0x00020000


def mark_top_folder(path):
    """Asks ext4 to spread the folders made in PATH over its block groups (chattr +T); False
    where the file system has no such flag."""
    import array
    import fcntl
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        flags = array.array("l", [0])
        fcntl.ioctl(fd, FS_IOC_GETFLAGS, flags, True)
        flags[0] |= FS_TOPDIR_FL
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, flags, True)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def make_base():
    base = tempfile.mkdtemp(prefix="qnsmtpd-bench.", dir=os.environ.get("BENCH_TMPDIR", "/var/tmp"))
    if not mark_top_folder(base):
        print("bench: %s cannot spread its folders; new-folder rows may sit where files were just deleted"
              % base, file=sys.stderr)
    return base


def machine():
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    return "%d cores (%s), Linux %s, load average %s" % (os.cpu_count(), cpu, os.uname().release,
                                                          " ".join(open("/proc/loadavg").read().split()[:3]))


def enter_own_network():
    """Re-runs this program in a network namespace of its own with loopback only (as root), so
    no name or DNS lookup of any server it starts leaves the machine."""
    if os.environ.get("QN_BENCH_OWN_NETWORK") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if os.geteuid() != 0 or not tool("unshare") or not tool("ip"):
        print("bench: not root (or no unshare/ip): running in the machine's own network namespace",
              file=sys.stderr, flush=True)
        return
    env = dict(os.environ, QN_BENCH_OWN_NETWORK="1")
    sys.stdout.flush()
    os.execve(tool("unshare"), ["unshare", "--net", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
              env)


def main():
    parser = argparse.ArgumentParser(description="qnsmtpd benchmarks, one table")
    parser.add_argument("--groups", default="postfix,intake,one,tls,idle,large")
    parser.add_argument("--repeat", type=int, default=int(os.environ.get("BENCH_REPEAT", "3")))
    parser.add_argument("--quick", action="store_true",
                        help="the Postfix rows only, three rounds of half-length runs (a couple of minutes)")
    parser.add_argument("--label", default=os.environ.get("BENCH_LABEL", ""))
    parser.add_argument("--no-record", action="store_true", help="do not append to bench/RESULTS.md")
    parser.add_argument("--sizes", help="intake message sizes in bytes, e.g. 1024 (default 1024,4096)")
    parser.add_argument("--modes", help="intake modes: 1/conn, many/conn (default both)")
    parser.add_argument("--states", help="intake folder states: new, full, spool (default all)")
    args = parser.parse_args()
    global INTAKE_SIZES, INTAKE_MODES, INTAKE_STATES, POSTFIX_SCALE
    if args.quick:
        args.groups, args.repeat, POSTFIX_SCALE, args.no_record = "postfix", 3, 0.5, True
    enter_own_network()
    if args.sizes:
        INTAKE_SIZES = tuple(int(x) for x in args.sizes.split(","))
    if args.modes:
        INTAKE_MODES = tuple(m for m in INTAKE_MODES if m[0] in args.modes.split(","))
    if args.states:
        INTAKE_STATES = tuple(x for x in INTAKE_STATES if x in args.states.split(","))

    missing = [t for t in ("smtp-source", "smtp-sink") if not tool(t)]
    try:
        import aiosmtpd  # noqa: F401
    except ImportError:
        missing.append("python3-aiosmtpd")
    if missing:
        print("bench: missing %s; `make bench` installs postfix and python3-aiosmtpd" % ", ".join(missing),
              file=sys.stderr)
        sys.exit(2)
    for program in (QNSMTPD, os.path.join(BIN, "starttls-load"), os.path.join(BIN, "tls-smtp-peer"),
                    os.path.join(BIN, "idle-connections"), os.path.join(BIN, "store-ceiling")):
        if not os.access(program, os.X_OK):
            die("%s is missing; run `make build`" % program)
    raise_nofile()

    started, started_clock = datetime.datetime.now(datetime.timezone.utc), time.monotonic()
    start_load = machine()
    print("qnsmtpd benchmarks: median of %d runs (%d for the short rows), %s"
          % (args.repeat, short_repeat(args.repeat), start_load), flush=True)
    base = make_base()
    work, table = Work(base), Table()
    groups = {"postfix": group_postfix, "intake": group_intake, "one": group_one, "tls": group_tls, "idle": group_idle, "large": group_large}
    try:
        for name in args.groups.split(","):
            groups[name](table, work, args.repeat)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    minutes = (time.monotonic() - started_clock) / 60  # this guest's wall clock gets stepped
    commit = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"], capture_output=True,
                            text=True).stdout.strip()
    heading = "### %s UTC, commit %s%s" % (started.strftime("%Y-%m-%d %H:%M"), commit,
                                           (", " + args.label) if args.label else "")
    end_load = " ".join(open("/proc/loadavg").read().split()[:3])
    text = ("%s\n\n%s (%s at the end); %.1f minutes; qnsmtpd %s; median of %d runs each (%d for the intake "
            "group's one session and the accept rate; the Postfix rows: %d rounds, each ratio the median of the "
            "rounds' own ratios).\n\n%s\n") % (
        heading, start_load, end_load, minutes, " ".join(QNSMTPD_ARGS) or "(default options)", args.repeat,
        short_repeat(args.repeat), args.repeat, table.markdown())
    print("\n" + text)
    if not args.no_record:
        path = os.path.join(HERE, "RESULTS.md")
        if not os.path.exists(path):
            with open(path, "w") as f:
                f.write(RESULTS_HEAD)
        with open(path) as f:
            old = f.read()
        # Newest first: the new table goes above the earlier ones, below the file's heading.
        at = old.find("\n### ")
        at = len(old) if at < 0 else at + 1
        with open(path, "w") as f:
            f.write(old[:at] + text + "\n" + old[at:])
    verdicts = [r[7] for r in table.rows if r[7] != "-"]
    print("%d of %d rows met their target" % (verdicts.count("target met"), len(verdicts)))


RESULTS_HEAD = """# Benchmark results

Every table below is one `make bench` (bench/run.py): each figure the median of several runs,
each ratio against a peer measured in the same run. The newest comes first; older sections
stay below. Only ratios mean anything; absolute figures depend on the machine and on what
else ran on it.
"""

if __name__ == "__main__":
    main()
