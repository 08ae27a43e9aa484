"""What the package and old-root tests share: a `bbshost serve` started
the way systemd starts it (a notify socket, standard error as a journal
stream), a telnet logon, torvs-ctl, and a clean stop."""
import os
import re
import signal
import socket
import subprocess
import tempfile

PASSWORD = "test-only-secret-1"
# A guard against a host that never answers, not a pace: every wait below
# ends as soon as its condition holds.
DEADLOCK_GUARD_S = 120


class Failure(Exception):
    pass


def check(ok, text):
    if not ok:
        raise Failure(text)


def run(args, env, stdin_text=None, ok=True):
    done = subprocess.run(args, env=env, capture_output=True, text=True,
                          input=stdin_text, timeout=DEADLOCK_GUARD_S)
    if ok and done.returncode != 0:
        raise Failure("%s failed (%d): %s%s" % (" ".join(args), done.returncode,
                                               done.stdout, done.stderr))
    return done


def environment(scratch):
    return dict(os.environ, BBSHOST_PASSWORD_COST="minimum",
                TORVS_PASSWORD=PASSWORD, TORVS_HOME=os.path.join(scratch, "kit"),
                HOME=scratch, QT_QPA_PLATFORM="offscreen")


class Serving:
    """bbshost serve ROOT on free ports, ready once systemd would be told."""

    def __init__(self, bbshost, root, env, scratch):
        self.notify_path = os.path.join(scratch, "notify.sock")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(self.notify_path)
        self.err_path = os.path.join(scratch, "serve.err")
        self.err = open(self.err_path, "w+")
        st = os.fstat(self.err.fileno())
        env = dict(env, NOTIFY_SOCKET=self.notify_path,
                   JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))
        self.process = subprocess.Popen(
            [bbshost, "serve", root, "--telnet", "127.0.0.1:0", "--cs",
             "127.0.0.1:0"], env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=self.err, text=True)
        self.out = []

    def wait_ready(self):
        """READY=1 from the host; then the listeners' lines are all out."""
        messages = []
        self.notify.settimeout(1)
        waited = 0
        while not any(m.startswith("READY=1") for m in messages):
            try:
                messages.append(self.notify.recv(4096).decode())
            except socket.timeout:
                waited += 1
                if self.process.poll() is not None or waited > DEADLOCK_GUARD_S:
                    raise Failure("no READY=1 from serve; its log: " + self.log())
        ready = [m for m in messages if m.startswith("READY=1")][0]
        self.telnet = self.cs = None
        while self.telnet is None or self.cs is None:
            line = self.process.stdout.readline()
            check(line != "", "serve ended before listening: " + self.log())
            self.out.append(line)
            m = re.match(r"telnet on 127\.0\.0\.1:(\d+)", line)
            if m:
                self.telnet = int(m.group(1))
            m = re.match(r"client/server on 127\.0\.0\.1:(\d+)", line)
            if m:
                self.cs = int(m.group(1))
        check("STATUS=serving " in ready and "telnet on 127.0.0.1:%d" % self.telnet
              in ready, "the READY message names the listeners: " + ready)
        return ready

    def stop(self):
        """SIGTERM, as systemctl stop sends; the exit code and the rest of stdout."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        rest = self.process.communicate(timeout=DEADLOCK_GUARD_S)[0]
        stopping = []
        self.notify.setblocking(False)
        try:
            while True:
                stopping.append(self.notify.recv(4096).decode())
        except BlockingIOError:
            pass
        return self.process.returncode, rest, stopping

    def log(self):
        self.err.flush()
        with open(self.err_path) as f:
            return f.read()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.notify.close()
        os.unlink(self.notify_path)
        self.err.close()


class Caller:
    """A telnet caller; the host's negotiation bytes are kept and ignored."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port),
                                             timeout=DEADLOCK_GUARD_S)
        self.seen = b""

    def wait_for(self, pattern):
        while True:
            m = re.search(pattern, self.seen)
            if m:
                self.seen = self.seen[m.end():]
                return m
            data = self.sock.recv(65536)
            if not data:
                raise Failure("the host hung up while waiting for %r; it sent %r"
                              % (pattern, self.seen[-400:]))
            self.seen += data

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r\n")

    def logon(self, user, password=PASSWORD):
        self.wait_for(rb"User-ID: ")
        self.send(user)
        self.wait_for(rb"Password: ")
        self.send(password)
        return int(self.wait_for(rb"You have (\d+) new mails?\.").group(1))

    def until_closed(self):
        while True:
            data = self.sock.recv(65536)
            if not data:
                return self.seen
            self.seen += data

    def close(self):
        self.sock.close()


def journal_lines_ok(log):
    """Every host log line under a journal stream: "<N>LEVEL bbshost: ..."."""
    lines = [l for l in log.split("\n") if l]
    check(lines, "serve logged nothing")
    for line in lines:
        check(re.match(r"<[346]>", line) is not None,
              "a log line without its syslog level: " + line)
        check(re.match(r"<\d>\d{4}-\d\d-\d\d", line) is None,
              "a second time stamp under the journal: " + line)
    check(any(l.startswith("<6>INFO bbshost: telnet: ") for l in lines),
          "no INFO telnet line: " + log)


def scratch_dir(prefix):
    return tempfile.TemporaryDirectory(prefix=prefix)
