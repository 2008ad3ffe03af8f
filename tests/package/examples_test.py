#!/usr/bin/env python3
"""Installs the library from a build tree into a temporary prefix, builds examples/ against it
as a separate CMake project (and one example through pkg-config), then runs each example and
sends it a message with smtplib.

    examples_test.py <build dir> <source dir>
"""
import glob
import os
import re
import signal
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
from email.message import EmailMessage

BUILD_DIR, SOURCE_DIR = sys.argv[1], sys.argv[2]
del sys.argv[1:3]


def run(*args, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(args)} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result.stdout


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def message(recipient, subject):
    msg = EmailMessage()
    msg["From"] = "sender@example.org"
    msg["To"] = recipient
    msg["Subject"] = subject
    msg.set_content(f"Body of {subject}.\n")
    return msg


class Example:
    """One example program running on a free port; stopped with SIGTERM."""

    def __init__(self, program, *args, env=None):
        self.port = free_port()
        self.process = subprocess.Popen([program, str(self.port), *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=env)
        self.first_line = self.process.stdout.readline()
        if "listening" not in self.first_line:
            self.process.kill()
            raise AssertionError(f"{program} did not start: {self.first_line}{self.process.stderr.read()}")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        out, err = self.process.communicate(timeout=20)
        return self.process.returncode, out, err


def wait_for_files(pattern):
    # The client has its "250 Ok" once the file is stored; a short wait covers only scheduling.
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        files = glob.glob(pattern)
        if files:
            return files
        time.sleep(0.02)
    return []


class InstalledPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory(prefix="qn-package-")
        cls.prefix = os.path.join(cls.temp.name, "prefix")
        run("cmake", "--install", BUILD_DIR, "--prefix", cls.prefix, "--component", "library")
        cls.bin = os.path.join(cls.temp.name, "examples")
        run("cmake", "-S", os.path.join(SOURCE_DIR, "examples"), "-B", cls.bin, "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_PREFIX_PATH={cls.prefix}",
            "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror")
        run("cmake", "--build", cls.bin, "-j4")
        cls.env = dict(os.environ, XDG_DATA_HOME=os.path.join(cls.temp.name, "data"))

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def mailbox(self, name):
        return os.path.join(self.temp.name, name)

    def test_installed_tree(self):
        # Headers under include/quarnsmtp/<folder>/, none of the internal ones; every installed
        # header exports what it declares, or a shared build would hide it from programs.
        include = os.path.join(self.prefix, "include", "quarnsmtp")
        self.assertTrue(os.path.isfile(os.path.join(include, "smtp", "SmtpServer.h")))
        self.assertTrue(os.path.isfile(os.path.join(include, "platform", "Version.h")))
        self.assertFalse(os.path.exists(os.path.join(include, "command", "LineFraming.h")))
        for header in glob.glob(os.path.join(include, "*", "*.h")):
            with open(header) as f:
                text = f.read()
            self.assertNotRegex(text, r"(?m)^namespace qn \{", f"{header}: open it as 'namespace qn QN_EXPORT {{'")
        libs = glob.glob(os.path.join(self.prefix, "lib*", "**", "libquarnsmtp_*"), recursive=True)
        self.assertTrue(any("libquarnsmtp_smtp." in lib for lib in libs), libs)

    def test_pkg_config_builds_a_program(self):
        pc_dirs = glob.glob(os.path.join(self.prefix, "lib*", "**", "pkgconfig"), recursive=True)
        env = dict(os.environ, PKG_CONFIG_PATH=":".join(pc_dirs))
        with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
            version = re.search(r"project\(quarnsmtp VERSION ([0-9.]+)", f.read()).group(1)
        self.assertEqual(run("pkg-config", "--modversion", "quarnsmtp", env=env).strip(), version)
        flags = run("pkg-config", "--cflags", "--libs", "quarnsmtp", env=env).split()
        program = os.path.join(self.temp.name, "callback_pc")
        # The flags alone choose the language version (the compiler's default is older).
        self.assertIn("-std=c++20", flags)
        run("c++", "-o", program, os.path.join(SOURCE_DIR, "examples", "callback_receiver.cpp"), *flags)
        # A shared build's libraries are found through the library path (no RPATH here).
        lib_dirs = [os.path.dirname(d) for d in pc_dirs]
        example = Example(program, env=dict(os.environ, LD_LIBRARY_PATH=":".join(lib_dirs)))
        with smtplib.SMTP("127.0.0.1", example.port, timeout=10) as client:
            client.send_message(message("anyone@example.net", "through pkg-config"))
        code, out, _ = example.stop()
        self.assertEqual(code, 0)
        self.assertIn("subject: through pkg-config", out)

    def test_file_receiver_stores_the_message(self):
        mailbox = self.mailbox("files")
        example = Example(os.path.join(self.bin, "file_receiver"), mailbox)
        with smtplib.SMTP("127.0.0.1", example.port, timeout=10) as client:
            refused = client.send_message(message("alice@example.com", "stored as a file"))
        self.assertEqual(refused, {})
        files = wait_for_files(os.path.join(mailbox, "alice", "MAIL*.MSG"))
        code, _, err = example.stop()
        self.assertEqual(code, 0, err)
        self.assertEqual(len(files), 1)
        with open(files[0], encoding="latin-1") as f:
            text = f.read()
        self.assertIn("Subject: stored as a file", text)
        self.assertIn("Body of stored as a file.", text)

    def test_callback_receiver_sees_every_recipient(self):
        example = Example(os.path.join(self.bin, "callback_receiver"))
        with smtplib.SMTP("127.0.0.1", example.port, timeout=10) as client:
            client.send_message(message("one@example.net", "handled in code"),
                                to_addrs=["one@example.net", "two@example.org"])
        code, out, err = example.stop()
        self.assertEqual(code, 0, err)
        self.assertRegex(out, r"message from <sender@example.org> to <one@example.net> <two@example.org>, "
                              r"\d+ bytes, subject: handled in code")

    def test_starttls_auth_receiver(self):
        mailbox = self.mailbox("tls")
        example = Example(os.path.join(self.bin, "starttls_auth_receiver"), mailbox, env=self.env)
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        try:
            with smtplib.SMTP("127.0.0.1", example.port, timeout=10) as client:
                client.ehlo()
                code, _ = client.mail("sender@example.org")
                self.assertEqual(code // 100, 5, "MAIL before STARTTLS must be refused")
            with smtplib.SMTP("127.0.0.1", example.port, timeout=10) as client:
                client.starttls(context=context)
                # Accounts come from the program's own table, addresses compared without case.
                self.assertEqual(client.send_message(message("Bob@Example.com", "over TLS")), {})
                with self.assertRaises(smtplib.SMTPRecipientsRefused):
                    client.send_message(message("someone@example.org", "relay without login"))
            for mechanism in ("LOGIN", "CRAM-MD5"):
                with smtplib.SMTP("127.0.0.1", example.port, timeout=10) as client:
                    client.starttls(context=context)
                    client.ehlo()
                    with self.assertRaises(smtplib.SMTPAuthenticationError):
                        client.login("bob", "wrong password")
                with smtplib.SMTP("127.0.0.1", example.port, timeout=10) as client:
                    client.starttls(context=context)
                    client.ehlo()
                    client.user, client.password = "carol", "battery staple"
                    client.auth(mechanism, getattr(client, "auth_" + mechanism.lower().replace("-", "_")))
                    self.assertEqual(client.send_message(message("someone@example.org", f"relayed after {mechanism}")), {})
        finally:
            code, _, err = example.stop()
        self.assertEqual(code, 0, err)
        files = wait_for_files(os.path.join(mailbox, "bob", "MAIL*.MSG"))
        self.assertEqual(len(files), 1)
        with open(files[0], encoding="latin-1") as f:
            self.assertIn("Subject: over TLS", f.read())
        relayed = sorted(glob.glob(os.path.join(mailbox, "RelayQueue", "MAIL*.MSG")))
        self.assertEqual(len(relayed), 2)
        for name in relayed:
            with open(name[:-4] + ".ENV", encoding="latin-1") as f:
                self.assertIn("someone@example.org", f.read())

if __name__ == "__main__":
    unittest.main(verbosity=2)
