#!/usr/bin/env python3
"""The web viewer in a real browser: headless Chromium opens the page of a running qnsmtpd,
finds the subject of a message sent over SMTP, opens the message with a click, finds its text,
sees a second message arrive without a reload, and saves a screenshot; chromium --dump-dom of the
message's address prints the list and the message as well.

Chromium is driven over its DevTools pipe (--remote-debugging-pipe: JSON messages ending in a
NUL byte on file descriptors 3 and 4), so nothing beyond Python's standard library is needed.

    browser_test.py --binary build/bin/qnsmtpd [--screenshot out.png]

Exit status 77 (a skipped test for CTest) when no Chromium is found on PATH or in $CHROMIUM.
"""
import argparse
import base64
import fcntl
import json
import os
import re
import shutil
import smtplib
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from email.message import EmailMessage
from email.utils import formatdate

SKIPPED = 77


def find_chromium():
    for name in (os.environ.get("CHROMIUM"), "chromium", "chromium-browser", "google-chrome"):
        if name and shutil.which(name):
            return shutil.which(name)
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """qnsmtpd with its own folders, plain SMTP and the viewer on a free loopback port."""

    def __init__(self, binary, folder):
        self.folder = folder
        self.log_path = os.path.join(folder, "qnsmtpd.log")
        for _ in range(5):
            self.port = free_port()
            log = open(self.log_path, "w")
            self.process = subprocess.Popen(
                [binary, "--port", str(self.port), "--tls", "none", "--hostname", "mx.test",
                 "--mailbox", os.path.join(folder, "mailbox"),
                 "--relay", os.path.join(folder, "mailbox", "RelayQueue"), "--http", "127.0.0.1:0"],
                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=folder)
            log.close()
            deadline = time.time() + 20
            while time.time() < deadline and self.process.poll() is None:
                text = self.log()
                found = re.search(r"web viewer on (http://127\.0\.0\.1:\d+/)", text)
                if found and "listening on port" in text:
                    self.url = found.group(1)
                    return
                time.sleep(0.05)
            self.stop()
            if "in use" not in self.log():
                break
        raise RuntimeError("qnsmtpd did not start:\n" + self.log())

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def send(self, subject, text, html=None, attachment=None):
        message = EmailMessage()
        message["From"] = "Ann Example <ann@example.org>"
        message["To"] = "QuarnTester <quarntester@example.com>"
        message["Subject"] = subject
        message["Date"] = formatdate(localtime=True)
        message.set_content(text)
        if html:
            message.add_alternative(html, subtype="html")
        if attachment:
            message.add_attachment(attachment[1], maintype="application", subtype="pdf", filename=attachment[0])
        with smtplib.SMTP("127.0.0.1", self.port, local_hostname="client.test", timeout=30) as smtp:
            smtp.send_message(message)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Browser:
    """Headless Chromium and one page, driven through the DevTools protocol."""

    def __init__(self, chromium, profile):
        to_child_read, to_child_write = os.pipe()
        from_child_read, from_child_write = os.pipe()
        # Out of the way of 3 and 4, which the child must get.
        child_in = fcntl.fcntl(to_child_read, fcntl.F_DUPFD, 10)
        child_out = fcntl.fcntl(from_child_write, fcntl.F_DUPFD, 10)
        os.close(to_child_read)
        os.close(from_child_write)

        def pipes_at_3_and_4():
            os.dup2(child_in, 3)
            os.dup2(child_out, 4)

        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--remote-debugging-pipe", "--window-size=1280,800",
                 "--hide-scrollbars", "--lang=en-US"]
        # Chromium refuses to start as root with its sandbox on; users are not root.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            flags.append("--no-sandbox")
        self.log = open(os.path.join(profile, "chromium.log"), "w")
        self.process = subprocess.Popen([chromium] + flags + ["about:blank"], pass_fds=(3, 4),
                                        preexec_fn=pipes_at_3_and_4, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        os.close(child_in)
        os.close(child_out)
        self.writer = os.fdopen(to_child_write, "wb", buffering=0)
        self.reader = os.fdopen(from_child_read, "rb", buffering=0)
        self.buffer = b""
        self.next_id = 0
        targets = self.call("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self.call("Target.attachToTarget", targetId=page["targetId"], flatten=True)["sessionId"]
        self.call("Emulation.setDeviceMetricsOverride", width=1280, height=800, deviceScaleFactor=1,
                  mobile=False)

    def call(self, method, session=True, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session and getattr(self, "session", None):
            message["sessionId"] = self.session
        self.writer.write(json.dumps(message).encode() + b"\0")
        deadline = time.time() + 30
        while time.time() < deadline:
            while b"\0" not in self.buffer:
                chunk = self.reader.read(65536)
                if not chunk:
                    raise RuntimeError("Chromium closed its DevTools pipe")
                self.buffer += chunk
            raw, self.buffer = self.buffer.split(b"\0", 1)
            reply = json.loads(raw)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(method + ": " + json.dumps(reply["error"]))
                return reply.get("result", {})
        raise RuntimeError(method + ": no answer")

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise RuntimeError(expression + ": " + json.dumps(result["exceptionDetails"]))
        return result["result"].get("value")

    def wait_for(self, expression, what, seconds=20):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if self.evaluate(expression):
                return
            time.sleep(0.1)
        raise AssertionError("timed out waiting for " + what + "; the page shows:\n" +
                             str(self.evaluate("document.body.innerText")))

    def click(self, selector):
        """A real mouse click in the middle of the element."""
        box = self.evaluate("(() => { const r = document.querySelector(%s).getBoundingClientRect();"
                            " return [r.x + r.width / 2, r.y + r.height / 2]; })()" % json.dumps(selector))
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=box[0], y=box[1], button="left", clickCount=1)

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        try:
            self.call("Browser.close", session=False)
        except Exception:
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


def dump_dom(chromium, profile, url, extra):
    """The page as chromium --dump-dom prints it once loaded."""
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        flags.append("--no-sandbox")
    done = subprocess.run([chromium] + flags + extra + ["--dump-dom", url], capture_output=True, timeout=60,
                          stdin=subprocess.DEVNULL)
    return done.stdout.decode(errors="replace")


def text_of(selector):
    return "(document.querySelector(%s) || {}).innerText || ''" % json.dumps(selector)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--screenshot")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    chromium = find_chromium()
    if not chromium:
        print("SKIPPED: no Chromium on PATH (Debian: apt-get install chromium) or in $CHROMIUM")
        return SKIPPED

    with tempfile.TemporaryDirectory(prefix="qn-browser-") as folder:
        server = Server(args.binary, folder)
        profile = os.path.join(folder, "profile")
        os.mkdir(profile)
        browser = None
        try:
            server.send("Quarterly report", "Numbers are up.\nThe figures are attached.\n\nSee you on Monday,\nAnn",
                        html="<p>Numbers are <b>up</b>.</p>", attachment=("report.pdf", b"%PDF-1.4\n" * 200))
            server.send("Welcome to qnsmtpd", "Mail caught by qnsmtpd shows up here as it arrives.")
            browser = Browser(chromium, profile)
            browser.call("Page.navigate", url=server.url)
            browser.wait_for("%s.includes('Welcome to qnsmtpd')" % text_of("#messages"), "the subject in the list")
            print("ok: the list shows the subject")

            browser.click('#messages li:last-child a')
            browser.wait_for("%s.includes('Numbers are up.')" % text_of("#view pre.text"), "the message's text")
            browser.wait_for("location.hash.startsWith('#/message/')", "the message's address")
            print("ok: a click opens the message and shows its text")

            browser.wait_for("document.querySelector('#live').classList.contains('on')", "the event stream")
            server.send("Arrived while you looked", "Live.")
            browser.wait_for("%s.includes('Arrived while you looked')" % text_of("#messages"),
                             "a new message without reloading")
            print("ok: a new message appears without a reload")

            # The HTML part runs in a sandboxed frame.
            browser.click('.tabs button[data-tab="html"]')
            browser.wait_for("document.querySelector('.panel iframe') !== null", "the HTML frame")
            sandbox = browser.evaluate("document.querySelector('.panel iframe').getAttribute('sandbox')")
            assert sandbox == "", "the frame is not sandboxed: %r" % sandbox
            browser.click('.tabs button[data-tab="text"]')
            browser.wait_for("%s.includes('Numbers are up.')" % text_of("#view pre.text"), "the text again")
            print("ok: the HTML part is in a sandboxed frame")

            # A browser that prints the page once it has loaded (and the network is quiet) sees
            # the mail too: the event stream does not hold the loading open.
            with urllib.request.urlopen(server.url + "api/v1/messages?query=quarterly") as response:
                report = json.load(response)["messages"][0]["id"]
            for budget in ([], ["--virtual-time-budget=5000"]):
                dom = dump_dom(chromium, os.path.join(folder, "dump%d" % len(budget)),
                               server.url + "#/message/" + report, budget)
                assert "Numbers are up." in dom and "Welcome to qnsmtpd" in dom, dom[-2000:]
            print("ok: chromium --dump-dom prints the list and the message")

            if args.screenshot:
                browser.screenshot(args.screenshot)
                print("screenshot: " + args.screenshot)
        finally:
            if browser:
                browser.close()
            server.stop()
    print("browser test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
