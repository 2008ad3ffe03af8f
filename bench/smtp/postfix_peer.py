"""A private Postfix instance as a storing peer for the bench: an MTA that, like qnsmtpd, has
each message on disk before its "250" (cleanup flushes every queue file; Postfix's default)
and then throws it away (every transport is discard:), so nothing is ever delivered.

Its own configuration, queue and log live in a folder of the run; it listens on 127.0.0.1
only, looks up no client names and no DNS. Starting it needs root (master drops to the
postfix user); the caller runs the bench in a network namespace of its own, so even a lookup
Postfix makes on its own cannot leave the machine.
"""

import os
import subprocess
import time

MAIN_CF = """\
compatibility_level = 3.6
config_directory = {etc}
queue_directory = {queue}
data_directory = {data}
maillog_file = {log}
mail_owner = postfix
setgid_group = postdrop
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
myhostname = bench.localdomain
mydomain = localdomain
mydestination =
relay_domains =
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject
smtpd_recipient_restrictions =
smtpd_peername_lookup = no
disable_dns_lookups = yes
smtp_dns_support_level = disabled
alias_maps =
alias_database =
local_recipient_maps =
message_size_limit = 0
mailbox_size_limit = 0
default_transport = discard:
local_transport = discard:
virtual_transport = discard:
relay_transport = discard:
biff = no
"""

# The services a running Postfix needs, none chrooted (the queue is not set up as a chroot).
MASTER_CF = """\
127.0.0.1:{port} inet n - n - - smtpd
pickup    unix  n - n 60 1 pickup
cleanup   unix  n - n - 0 cleanup
qmgr      unix  n - n 300 1 qmgr
rewrite   unix  - - n - - trivial-rewrite
bounce    unix  - - n - 0 bounce
defer     unix  - - n - 0 bounce
trace     unix  - - n - 0 bounce
verify    unix  - - n - 1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n - - proxymap
showq     unix  n - n - - showq
error     unix  - - n - - error
retry     unix  - - n - - error
discard   unix  - - n - - discard
anvil     unix  - - n - 1 anvil
scache    unix  - - n - 1 scache
postlog   unix-dgram n - n - 1 postlogd
"""


def usable():
    """None when a private Postfix can run here, else why not (one line)."""
    if os.geteuid() != 0:
        return "not run as root"
    for program in ("/usr/sbin/postfix", "/usr/sbin/postconf"):
        if not os.access(program, os.X_OK):
            return "%s is missing (install postfix)" % program
    return None


class PrivatePostfix:
    """One Postfix instance in FOLDER on PORT; stop() ends it by its master's process id."""

    def __init__(self, folder, port):
        self.folder, self.port = folder, port
        self.etc = os.path.join(folder, "etc")
        queue, data = os.path.join(folder, "queue"), os.path.join(folder, "data")
        self.log = os.path.join(folder, "maillog")
        for path in (self.etc, queue, data):
            os.makedirs(path)
        os.chown(data, _postfix_uid(), -1)
        # The daemons run as the postfix user and must reach the queue through every parent.
        path = folder
        while path not in ("/", ""):
            os.chmod(path, os.stat(path).st_mode | 0o111)
            path = os.path.dirname(path)
        with open(os.path.join(self.etc, "main.cf"), "w") as f:
            f.write(MAIN_CF.format(etc=self.etc, queue=queue, data=data, log=self.log))
        with open(os.path.join(self.etc, "master.cf"), "w") as f:
            f.write(MASTER_CF.format(port=port))
        self.master_pid_file = os.path.join(queue, "pid", "master.pid")
        r = subprocess.run(["/usr/sbin/postfix", "-c", self.etc, "start"], capture_output=True, text=True,
                           timeout=60)
        if r.returncode != 0:
            raise RuntimeError("postfix start failed: " + (r.stdout + r.stderr)[-2000:])
        self.master = self._read_master_pid()

    def _read_master_pid(self):
        for _ in range(200):
            try:
                with open(self.master_pid_file) as f:
                    return int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                time.sleep(0.05)
        raise RuntimeError("postfix master wrote no process id")

    def cpu_seconds(self):
        """CPU of every process of the instance: they share the master's session; those that
        ended already count in the master's children time."""
        session = _stat(self.master)[3]
        total = 0.0
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                fields = _stat(int(name))
            except OSError:
                continue
            if fields[3] == session:
                total += sum(int(v) for v in fields[11:15])
        return total / os.sysconf("SC_CLK_TCK")

    def queued(self):
        """Messages still in the queue (delivery to discard: lags the 250 a little)."""
        root = os.path.join(self.folder, "queue")
        return sum(len(files) for sub in ("incoming", "active", "deferred", "maildrop", "hold")
                   for _, _, files in os.walk(os.path.join(root, sub)))

    def drain(self, timeout=60):
        """Waits until the queue is empty, so the next run does not share the disk with
        this one's deletions; False when it stays busy."""
        deadline = time.monotonic() + timeout
        while self.queued():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def stop(self):
        subprocess.run(["/usr/sbin/postfix", "-c", self.etc, "stop"], capture_output=True, timeout=60)
        for _ in range(200):
            try:
                os.kill(self.master, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)
        os.kill(self.master, 9)


def _stat(pid):
    with open("/proc/%d/stat" % pid) as f:
        # state ppid pgrp session ... utime(11) stime(12) cutime(13) cstime(14)
        return f.read().rsplit(")", 1)[1].split()


def _postfix_uid():
    import pwd
    return pwd.getpwnam("postfix").pw_uid
