#!/usr/bin/python3
"""The web viewer over a large store: qnsmtpd --http with N stored messages (100,000 by
default, 1 KiB each, one with an attachment of 1 MiB), and what listing them costs.

Prints for each step the wall time and qnsmtpd's resident memory (VmRSS, and the peak VmHWM)
beside the bytes stored, so that it shows whether the messages are read into memory:

  start        from the start of qnsmtpd until it listens (the index reads the folders)
  first page   GET /api/v1/messages (50 newest; their summaries are parsed now)
  next pages   the same again (median of 20), and the last page (start = N - 50)
  message      GET /api/v1/messages/{id} of the one with the attachment, and its download
  search       a query that only the oldest message's text matches: every message is read,
               one at a time (median of 3)

    bench/web/list_bench.py [--binary build/bin/qnsmtpd] [--messages 100000]
"""
import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import tempfile
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def memory_kib(pid):
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                values[name] = int(rest.split()[0])
    return values["VmRSS"], values["VmHWM"]


def timed(url, repeat=1):
    times = []
    body = b""
    for _ in range(repeat):
        start = time.perf_counter()
        with urllib.request.urlopen(url, timeout=600) as response:
            body = response.read()
        times.append(time.perf_counter() - start)
    return statistics.median(times), body


def fill(folder, count):
    text = ("Return-path: <sender@example.org>\r\nReceived: from client [127.0.0.1]\r\n\tby mx.test [127.0.0.1];\r\n"
            "\tSat, 2 Jan 2027 03:00:00 +0000\r\nFrom: Sender %d <sender@example.org>\r\nTo: quarntester@example.com\r\n"
            "Subject: Message number %d\r\nMessage-ID: <%d@example.org>\r\n\r\n" + "Some words of the body. " * 36 + "\r\n")
    total = 0
    for n in range(2, count + 2):
        body = text % (n, n, n)
        if n == 2:
            body = body.replace("Some words", "The needle words", 1)
        if n == count // 2:
            attachment = ("QUJD" * 19 + "\r\n") * (1024 * 1024 // 57)
            body = (body.split("\r\n\r\n")[0] + "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                    "--b\r\nContent-Type: text/plain\r\n\r\nSee the file.\r\n--b\r\nContent-Type: application/octet-stream\r\n"
                    "Content-Disposition: attachment; filename=big.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                    attachment + "--b--\r\n")
        with open(os.path.join(folder, "MAIL%08d.MSG" % n), "w") as f:
            f.write(body)
        total += len(body)
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default="build/bin/qnsmtpd")
    parser.add_argument("--messages", type=int, default=100000)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="qn-web-bench-")
    try:
        mailbox = os.path.join(root, "mailbox")
        folder = os.path.join(mailbox, "QuarnTester")
        os.makedirs(folder)
        os.makedirs(os.path.join(mailbox, "RelayQueue"))
        stored = fill(folder, args.messages)
        log_path = os.path.join(root, "qnsmtpd.log")
        started = time.perf_counter()
        with open(log_path, "w") as log:
            server = subprocess.Popen([os.path.abspath(args.binary), "--port", str(free_port()), "--tls", "none",
                                       "--mailbox", mailbox, "--relay", os.path.join(mailbox, "RelayQueue"),
                                       "--http", "127.0.0.1:0"], stdout=log, stderr=subprocess.STDOUT, cwd=root)
        try:
            url = None
            while server.poll() is None:
                text = open(log_path).read()
                found = re.search(r"web viewer on (http://[^ \n]+)", text)
                if found and "listening on port" in text:
                    url = found.group(1)
                    break
                time.sleep(0.01)
            startup = time.perf_counter() - started
            rows = [("stored", "%d messages, %.1f MiB" % (args.messages, stored / 1048576), "")]

            def row(name, seconds):
                rss, peak = memory_kib(server.pid)
                rows.append((name, "%.1f ms" % (seconds * 1000), "RSS %.1f MiB (peak %.1f MiB)" % (rss / 1024, peak / 1024)))

            row("start", startup)
            seconds, body = timed(url + "api/v1/messages")
            row("first page", seconds)
            assert json.loads(body)["total"] == args.messages
            row("next pages", timed(url + "api/v1/messages", 20)[0])
            row("last page", timed(url + "api/v1/messages?start=%d" % (args.messages - 50), 5)[0])
            big = "QuarnTester.%08d" % (args.messages // 2)
            row("message", timed(url + "api/v1/messages/" + big, 3)[0])
            row("download 1 MiB part", timed(url + "api/v1/messages/" + big + "/parts/0", 3)[0])
            seconds, body = timed(url + "api/v1/messages?query=needle", 3)
            assert [m["id"] for m in json.loads(body)["messages"]] == ["QuarnTester.00000002"], body[:200]
            row("search all", seconds)
        finally:
            server.terminate()
            server.wait()
        width = max(len(r[0]) for r in rows)
        for name, value, memory in rows:
            print("%-*s  %-28s %s" % (width, name, value, memory))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
