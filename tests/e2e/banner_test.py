"""scripts/banner, which ./run pipes `bbshost serve` through: serve's lines
pass unchanged, and the commands it adds name the ports serve reported,
the ssh line when SSH is on, all before "Stop the host with Ctrl-C."; then
the same against a real serve on free ports, SSH included.

Usage: banner_test.py SOURCE_DIR BIN_DIR"""
import os
import re
import signal
import subprocess
import sys
import tempfile

STOP = "Stop the host with Ctrl-C."
# A guard against a host that never answers, not a pace.
DEADLOCK_GUARD_S = 120

failures = []


def check(ok, what, output):
    if not ok:
        failures.append("%s\n--- output:\n%s" % (what, output))


def banner(source, serve_lines):
    done = subprocess.run([os.path.join(source, "scripts", "banner"), "BIN"],
                          input="".join(l + "\n" for l in serve_lines),
                          capture_output=True, text=True,
                          timeout=DEADLOCK_GUARD_S)
    check(done.returncode == 0, "banner exit %d" % done.returncode,
          done.stdout + done.stderr)
    return done.stdout


def sample_cases(source):
    serving = "serving demo with 1 module(s)"
    cases = [
        # name, serve's lines, lines that must appear in this order, absent
        ("default ports", [serving, "telnet on 127.0.0.1:2323",
                           "client/server on 127.0.0.1:2324"],
         ["telnet on 127.0.0.1:2323", "client/server on 127.0.0.1:2324",
          "Callers connect with:  telnet 127.0.0.1 2323",
          "BIN/torvs-ctl --host 127.0.0.1 --port 2324 --user SYSOP list",
          "BIN/TORVS101", "127.0.0.1:2324", STOP],
         ["ssh -p", "--profile"]),
        ("another cs port and SSH",
         [serving, "telnet on 127.0.0.1:5023", "client/server on 127.0.0.1:5024",
          "ssh on 127.0.0.1:5022"],
         ["ssh on 127.0.0.1:5022",
          "Callers connect with:  telnet 127.0.0.1 5023",
          "ssh -p 5022 USERID@127.0.0.1",
          "BIN/torvs-ctl --host 127.0.0.1 --port 5024 --user SYSOP list",
          "BIN/TORVS101 --profile Demo",
          "[Demo] host = 127.0.0.1, port = 5024", STOP],
         ["2324", "2323"]),
        ("TLS on IPv6, then a later line",
         [serving, "client/server (TLS) on [::1]:6000", "ssh on [::1]:6001",
          "a later line"],
         ["ssh -p 6001 USERID@::1",
          "BIN/torvs-ctl --host ::1 --port 6000 --tls --user SYSOP list",
          "port = 6000, tls = yes", STOP, "a later line"],
         ["telnet ", "2324"]),
    ]
    for name, lines, expected, absent in cases:
        out = banner(source, lines)
        at = 0
        for text in expected:
            found = out.find(text, at)
            check(found >= 0, "%s: %r missing or out of order" % (name, text),
                  out)
            if found >= 0:
                at = found + len(text)
        for text in absent:
            check(text not in out, "%s: %r shown" % (name, text), out)
        # serve's own lines pass through unchanged, each once.
        for line in lines:
            check(out.splitlines().count(line) == 1,
                  "%s: serve's %r not passed once" % (name, line), out)
        check(out.count(STOP) == 1, "%s: not one stop line" % name, out)


def real_serve(source, bindir):
    bbshost = os.path.join(bindir, "bbshost")
    with tempfile.TemporaryDirectory() as scratch:
        root = os.path.join(scratch, "root")
        env = dict(os.environ, HOME=scratch, BBSHOST_PASSWORD_COST="minimum")
        init = subprocess.run([bbshost, "init", root], env=env,
                              capture_output=True, text=True,
                              timeout=DEADLOCK_GUARD_S)
        if init.returncode != 0:
            failures.append("init failed: " + init.stdout + init.stderr)
            return
        err = open(os.path.join(scratch, "serve.err"), "w+")
        serve = subprocess.Popen(
            [bbshost, "serve", root, "--telnet", "127.0.0.1:0", "--cs",
             "127.0.0.1:0", "--ssh", "127.0.0.1:0"], env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
        shown = subprocess.Popen(
            [os.path.join(source, "scripts", "banner"), bindir],
            stdin=serve.stdout, stdout=subprocess.PIPE, text=True)
        serve.stdout.close()
        out = ""
        try:
            for line in shown.stdout:
                out += line
                if line.rstrip("\n") == STOP:
                    break
        finally:
            serve.send_signal(signal.SIGTERM)
            serve.wait(timeout=DEADLOCK_GUARD_S)
            out += shown.stdout.read()
            shown.wait(timeout=DEADLOCK_GUARD_S)
        ports = {}
        for kind, port in re.findall(
                r"^(telnet|client/server|ssh) on 127\.0\.0\.1:(\d+)$", out,
                re.M):
            ports[kind] = port
        check(len(ports) == 3, "serve's three listen lines", out)
        if len(ports) != 3:
            return
        for text in ["telnet 127.0.0.1 %s" % ports["telnet"],
                     "ssh -p %s USERID@127.0.0.1" % ports["ssh"],
                     "--host 127.0.0.1 --port %s --user SYSOP list"
                     % ports["client/server"], STOP]:
            check(text in out, "real serve: %r missing" % text, out)
        check(out.find(STOP) > out.find("ssh -p"),
              "real serve: the stop line comes last", out)


def main():
    source, bindir = sys.argv[1], sys.argv[2]
    with open(os.path.join(source, "run")) as f:
        check("| scripts/banner" in f.read(), "./run pipes serve through "
              "scripts/banner", "")
    sample_cases(source)
    real_serve(source, bindir)
    for f in failures:
        print("FAIL: " + f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
