#!/usr/bin/env python3
"""Builds the Debian packages of a build tree with CPack (what `make package` does) and checks
them with dpkg-deb: the files, the control data, the unit (systemd-analyze when present), the
man page and the postinst's handling of the accounts file.

    deb_test.py <build dir> <source dir>
"""
import glob
import gzip
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR, SOURCE_DIR = sys.argv[1], sys.argv[2]
del sys.argv[1:3]
SAMPLE_PASSWORD = "harborlights"


def run(*args, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(args)} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result.stdout


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(quarnsmtp VERSION ([0-9.]+)", f.read()).group(1)


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory(prefix="qn-deb-")
        out = os.path.join(cls.temp.name, "out")
        run("cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", out)
        cls.daemon_deb = glob.glob(os.path.join(out, "qnsmtpd_*.deb"))[0]
        cls.library_deb = glob.glob(os.path.join(out, "libquarnsmtp-dev_*.deb"))[0]
        cls.root = os.path.join(cls.temp.name, "root")
        run("dpkg-deb", "-x", cls.daemon_deb, cls.root)
        cls.control = os.path.join(cls.temp.name, "control")
        run("dpkg-deb", "-e", cls.daemon_deb, cls.control)

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def contents(self, deb):
        # "drwxr-xr-x root/root 0 2026-01-01 00:00 ./usr/" -> {"/usr/": "drwxr-xr-x"}
        entries = {}
        for line in run("dpkg-deb", "--contents", deb).splitlines():
            fields = line.split()
            entries[fields[5].lstrip(".")] = fields[0]
        return entries

    def test_daemon_package_holds_program_unit_man_page_and_accounts(self):
        files = self.contents(self.daemon_deb)
        for path in ("/usr/sbin/qnsmtpd", "/usr/lib/systemd/system/qnsmtpd.service",
                     "/usr/share/man/man8/qnsmtpd.8.gz", "/etc/quarnsmtp/qnsmtpd.ini", "/etc/quarnsmtp/qnsmtpd.conf"):
            self.assertIn(path, files)
        # The accounts file holds passwords: not readable by other users.
        self.assertEqual(files["/etc/quarnsmtp/qnsmtpd.ini"], "-rw-r-----")
        self.assertFalse([p for p in files if "/include/" in p or p.endswith(".a")], "library files belong to -dev")
        version = run(os.path.join(self.root, "usr/sbin/qnsmtpd"), "--version")
        self.assertTrue(version.startswith(f"qnsmtpd {project_version()} "), version)

    def test_control_data(self):
        info = run("dpkg-deb", "--info", self.daemon_deb)
        self.assertRegex(info, r"(?m)^ Package: qnsmtpd$")
        self.assertRegex(info, rf"(?m)^ Version: {re.escape(project_version())}$")
        self.assertRegex(info, r"(?m)^ Depends: .*libssl3")
        self.assertRegex(info, r"(?m)^ Section: mail$")
        for script in ("postinst", "prerm", "postrm"):
            self.assertIn(script, info)
            run("sh", "-n", os.path.join(self.control, script))
        with open(os.path.join(self.control, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/quarnsmtp/qnsmtpd.ini", "/etc/quarnsmtp/qnsmtpd.conf"])

    def test_library_package(self):
        files = self.contents(self.library_deb)
        self.assertTrue(any(p.endswith("/cmake/QuarnSmtp/QuarnSmtpConfig.cmake") for p in files))
        self.assertTrue(any(p.endswith("/pkgconfig/quarnsmtp.pc") for p in files))
        self.assertIn("/usr/include/quarnsmtp/smtp/SmtpServer.h", files)
        self.assertRegex(run("dpkg-deb", "--info", self.library_deb), r"(?m)^ Package: libquarnsmtp-dev$")

    def test_man_page_is_made_from_help(self):
        with gzip.open(os.path.join(self.root, "usr/share/man/man8/qnsmtpd.8.gz"), "rt") as f:
            page = f.read()
        self.assertIn(".TH QNSMTPD \"8\"", page)
        for option in ("port", "log\\-format", "accounts"):
            self.assertIn(option, page)
        # Beside the options, what a man page reader looks for.
        sections = re.findall(r'(?m)^\.SH "?([A-Z ]+?)"?$', page)
        for section in ("FILES", "SIGNALS", "ENVIRONMENT", "EXAMPLES"):
            self.assertIn(section, sections)
        for text in ("/etc/quarnsmtp/qnsmtpd.conf", "SIGHUP", "XDG_DATA_HOME"):
            self.assertIn(text, page)

    def test_unit_sandbox(self):
        with open(os.path.join(self.root, "usr/lib/systemd/system/qnsmtpd.service")) as f:
            unit = f.read()
        settings = {}
        for line in unit.splitlines():
            if "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                settings.setdefault(key, []).append(value)
        expected = {"User": ["qnsmtpd"], "ProtectSystem": ["strict"], "NoNewPrivileges": ["yes"],
                    "CapabilityBoundingSet": ["CAP_NET_BIND_SERVICE"], "AmbientCapabilities": ["CAP_NET_BIND_SERVICE"],
                    "StateDirectory": ["quarnsmtp"], "ReadWritePaths": ["/var/lib/quarnsmtp"],
                    "ExecReload": ["/bin/kill -HUP $MAINPID"]}
        for key, value in expected.items():
            self.assertEqual(settings.get(key), value, key)
        # The settings live in the configuration file, which the program reads as it is.
        self.assertEqual(settings["ExecStart"], ["/usr/sbin/qnsmtpd --config /etc/quarnsmtp/qnsmtpd.conf"])
        config = os.path.join(self.root, "etc/quarnsmtp/qnsmtpd.conf")
        run(os.path.join(self.root, "usr/sbin/qnsmtpd"), "--config", config, "--help")
        with open(config) as f:
            values = dict(tuple(part.strip() for part in line.split("=", 1)) for line in f
                          if "=" in line and not line.lstrip().startswith("#"))
        self.assertEqual(values["port"], "25")
        self.assertEqual(values["accounts"], "/etc/quarnsmtp/qnsmtpd.ini")
        # Every folder the server writes lies in the writable state folder.
        for name in ("mailbox", "relay"):
            self.assertTrue(values[name].startswith("/var/lib/quarnsmtp/"), name)
        self.assertIn("XDG_DATA_HOME=/var/lib/quarnsmtp", settings["Environment"])

        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze not installed")
        # verify wants the program where ExecStart says; point it at the unpacked one.
        local = os.path.join(self.temp.name, "qnsmtpd.service")
        with open(local, "w") as f:
            f.write(unit.replace("/usr/sbin/qnsmtpd", os.path.join(self.root, "usr/sbin/qnsmtpd")))
        result = subprocess.run(["systemd-analyze", "verify", "--man=no", local], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stderr.strip(), "")
        security = run("systemd-analyze", "security", "--offline=true", "--man=no", local)
        exposure = float(re.search(r"Overall exposure level for \S+: ([0-9.]+)", security).group(1))
        self.assertLess(exposure, 2.0, security)

    def test_postinst_gives_the_sample_account_a_password_of_its_own(self):
        # The maintainer script on a copy of the accounts file and a state folder of its own,
        # with the system commands stubbed: the user is unknown, and adding it fails unless its
        # home is there already (adduser warns then).
        work = os.path.join(self.temp.name, "postinst")
        os.makedirs(os.path.join(work, "bin"))
        state = os.path.join(work, "state")
        added = os.path.join(work, "added")
        stubs = {
            "getent": "exit 2",
            "adduser": 'while [ $# -gt 0 ]; do [ "$1" = --home ] && home=$2; shift; done\n'
                       f'[ -d "$home" ] || {{ echo "home $home missing" >&2; exit 1; }}\necho "$home" >> {added}',
            "chown": "exit 0",
            "systemctl": "exit 0",
        }
        for command, body in stubs.items():
            path = os.path.join(work, "bin", command)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body + "\n")
            os.chmod(path, 0o755)
        config = os.path.join(work, "qnsmtpd.ini")
        shutil.copy(os.path.join(self.root, "etc/quarnsmtp/qnsmtpd.ini"), config)
        with open(os.path.join(self.control, "postinst")) as f:
            script = f.read().replace("/etc/quarnsmtp/qnsmtpd.ini", config).replace("/var/lib/quarnsmtp", state)
        script_path = os.path.join(work, "postinst.sh")
        with open(script_path, "w") as f:
            f.write(script)
        env = dict(os.environ, PATH=os.path.join(work, "bin") + ":" + os.environ["PATH"])
        with open(config) as f:
            before = f.read()
        self.assertIn(f"Password={SAMPLE_PASSWORD}\n", before)

        run("sh", script_path, "configure", env=env)
        with open(added) as f:
            self.assertEqual(f.read().split(), [state])
        self.assertEqual(stat.S_IMODE(os.stat(state).st_mode), 0o750)
        with open(config) as f:
            after = f.read()
        password = re.search(r"(?m)^Password=(.*)$", after).group(1)
        self.assertRegex(password, r"^[0-9a-f]{24}$")
        self.assertEqual(after.replace(password, SAMPLE_PASSWORD), before)
        self.assertEqual(stat.S_IMODE(os.stat(config).st_mode), 0o640)

        # An upgrade keeps the operator's password.
        run("sh", script_path, "configure", "1.0.0", env=env)
        with open(config) as f:
            self.assertEqual(f.read(), after)


if __name__ == "__main__":
    unittest.main(verbosity=2)
