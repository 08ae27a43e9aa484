"""A backup taken while the host serves and callers are delivered to, put
back with `bbshost restore` and checked with the crash test's checks.

A fresh root is served; torvs-ctl keeps adding live mailings, live ones
with an attachment, and held ones with attachment uploads (some replaced);
telnet callers keep logging on.
Meanwhile `bbshost backup` runs a few times; what the callers and operators
had been told before each backup began is what its copy must hold. Each
backup is restored into a new root and checked: integrity, every
acknowledged mailing, no caller with fewer mails than told, no mailing
twice, no mark past an undelivered mailing, every attachment's bytes (the
mailings' files and the mails' copies). Then restore's refusals (a served
root, a non-empty root without --replace, a directory that is no backup),
a --replace, and a serve of a restored root with a new user's logon, who
gets one mail per live mailing.

Usage: backup_test.py BUILD_DIR SOURCE_DIR
"""
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree

import copy
import importlib.machinery
import importlib.util
import os
import random
import sqlite3
import subprocess
import threading
import time

from serving import Caller, Failure, check, scratch_dir

BACKUPS = 3
# Load is bounded by count: the workload stops once this many mailings were
# acknowledged after the last backup began.
MAILINGS_AFTER_LAST = 4
GUARD_S = 300


def load_crash_test(source):
    path = os.path.join(source, "scripts", "crash-test")
    loader = importlib.machinery.SourceFileLoader("crash_test", path)
    found = importlib.util.spec_from_loader("crash_test", loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


def bbshost(bindir, env, args, stdin_text=None):
    return subprocess.run([os.path.join(bindir, "bbshost")] + args, env=env,
                          input=stdin_text, capture_output=True, text=True,
                          timeout=GUARD_S)


def wait_until(condition, what, world):
    start = time.monotonic()
    while not condition():
        with world.lock:
            state = "%d acknowledged, %d uploads, told %r" % (
                len(world.acked_mailings), len(world.uploads), world.told)
        check(time.monotonic() - start < GUARD_S,
              "never: %s (%s)" % (what, state))
        time.sleep(0.01)


def attacher(crash, bindir, env, port, world, stop, rng, files):
    """Adds live mailings that carry an attachment, so that the mails
    delivered of them carry a copy under MAIL/."""
    while not stop.is_set():
        topic = world.next_topic("upload")
        payload = rng.randbytes(rng.choice([0, 1000, 200000]))
        path = os.path.join(files, "att%d.bin" % len(world.kind))
        with open(path, "wb") as f:
            f.write(payload)
        rc, out = crash.ctl(bindir, env, port, [
            "add", "--topic", topic, "--text", "Body of " + topic, "--sex",
            "any", "--days", "0", "--attach", path])
        os.unlink(path)
        if rc != 0:
            return
        ident = int(out.split()[0])
        with world.lock:
            world.acked_mailings[topic] = ident
            world.uploads.append((ident, payload, True))


def mail_copies(root):
    """Mails with an attachment copy in a served root."""
    with sqlite3.connect("file:%s?mode=ro" % os.path.join(root, "host.db"),
                         uri=True) as db:
        return db.execute("SELECT count(*) FROM mail WHERE file_path <> ''"
                          ).fetchone()[0]


def frozen(world):
    """What had been acknowledged and told when a backup began."""
    with world.lock:
        copied = copy.copy(world)
        copied.lock = threading.Lock()
        copied.acked_mailings = dict(world.acked_mailings)
        copied.told = dict(world.told)
        # What each topic is stays known for mailings added later.
        copied.kind = world.kind
        copied.users = list(world.users)
        copied.uploads = list(world.uploads)
        copied.replacements = list(world.replacements)
    return copied


def check_attachments(crash, root, before, world, findings):
    """Each live upload mailing's file and each mail's copy hold bytes that
    were sent for that mailing; every upload answered OK before the backup
    began is live with its file."""
    with world.lock:
        sent = {}
        for ident, payload, ok in world.uploads:
            sent.setdefault(ident, []).append(payload)
        for ident, earlier, new, ok in world.replacements:
            sent.setdefault(ident, []).append(new)
        kind = dict(world.kind)
    db = sqlite3.connect(os.path.join(root, "TORVSH.DAT"))
    live = {}
    for (data,) in db.execute("SELECT data FROM keyed_records"):
        active, ident, topic = crash.fields(data)
        if active != 0:
            live[ident] = topic
    db.close()

    def file_bytes(name):
        path = os.path.join(root, name)
        return open(path, "rb").read() if os.path.isfile(path) else None

    for ident, topic in live.items():
        if kind.get(topic) != "upload":
            continue
        got = file_bytes(os.path.join("TORVSH", "DATA", "%d.ATT" % ident))
        findings.check(got is not None and got in sent.get(ident, []),
                       "mailing file bytes",
                       "live mailing %d has %s" % (
                           ident, "no file" if got is None else "other bytes"))
    for ident, payload, ok in before.uploads:
        findings.check(not ok or ident in live, "OK upload restored",
                       "upload %d answered OK before the backup is not live"
                       % ident)
    db = sqlite3.connect(os.path.join(root, "host.db"))
    copies = db.execute("SELECT recipient, source_id, file_path, file_size "
                        "FROM mail WHERE file_path <> ''").fetchall()
    db.close()
    for recipient, source, name, size in copies:
        got = file_bytes(name)
        findings.check(got is not None and len(got) == size and
                       got in sent.get(source, []), "mail copy bytes",
                       "%s's mail of %s names %s: %s" % (
                           recipient, source, name,
                           "missing" if got is None else "other bytes"))
    return len(copies)


def main():
    build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    bindir = os.path.join(build, "bin")
    crash = load_crash_test(source)
    rng = random.Random(int(os.environ.get("BACKUP_TEST_SEED",
                                           random.randrange(1 << 30))))
    findings = crash.Findings()
    with scratch_dir("backup-test-") as tmp:
        root = os.path.join(tmp, "root")
        files = os.path.join(tmp, "files")
        logs = os.path.join(tmp, "logs")
        os.makedirs(files)
        os.makedirs(logs)
        env = dict(os.environ, BBSHOST_PASSWORD_COST="minimum",
                   TORVS_PASSWORD=crash.PASSWORD,
                   TORVS_HOME=os.path.join(tmp, "kit"))
        done = bbshost(bindir, env, ["init", root])
        check(done.returncode == 0, "init: " + done.stderr)
        done = bbshost(bindir, env, [
            "user", "add", root, "SYSOP", "--password-stdin", "--age", "40",
            "--sex", "M", "--class", "SYSOP", "--key", "SYSOP"],
            crash.PASSWORD + "\n")
        check(done.returncode == 0, "user add: " + done.stderr)
        world = crash.World()
        for user in world.users:
            crash.add_user(bindir, root, user, env)

        server = crash.Server(bindir, root, logs, 0)
        check(server.up(), "the host did not start: " + server.log())
        stop = threading.Event()
        threads = [
            threading.Thread(target=crash.adder, args=(
                bindir, env, server.cs, world, stop, random.Random(rng.random()))),
            threading.Thread(target=crash.uploader, args=(
                bindir, env, server.cs, world, stop,
                random.Random(rng.random()), files)),
        ]
        threads.append(threading.Thread(target=attacher, args=(
            crash, bindir, env, server.cs, world, stop,
            random.Random(rng.random()), files)))
        for user in ("ALICE", "ALICE", "BOB"):
            threads.append(threading.Thread(
                target=crash.caller, args=(server.telnet, user, world, stop)))
        backups = []
        try:
            for t in threads:
                t.start()
            for number in range(BACKUPS):
                acked = len(world.acked_mailings)
                wait_until(lambda: len(world.acked_mailings) >= acked + 3 and
                           len(world.uploads) > number and
                           len(world.told) >= 2 and
                           mail_copies(root) > number,
                           "the workload going on", world)
                before = frozen(world)
                dest = os.path.join(tmp, "backup%d" % number)
                done = bbshost(bindir, env, ["backup", root, dest])
                # A file replaced again and again while the backup runs is
                # kept in its later form and named; nothing else is said.
                said = [l for l in done.stderr.splitlines()
                        if not l.endswith(" kept changing during the backup; "
                                          "the backup holds its later form")]
                check(done.returncode == 0 and not said,
                      "backup under load: %d %s%s" % (
                          done.returncode, done.stdout, done.stderr))
                check(done.stdout.startswith("backed up %s into %s: 3 "
                                             "database(s), " % (root, dest)),
                      done.stdout)
                check(oct(os.stat(os.path.join(dest, "tls", "host.key"))
                          .st_mode & 0o777) == "0o600", "the TLS key's mode")
                backups.append((dest, before))
            acked = len(world.acked_mailings)
            wait_until(lambda: len(world.acked_mailings) >=
                       acked + MAILINGS_AFTER_LAST, "mailings after the backups",
                       world)

            # Onto the root a host serves: refused, the root untouched.
            done = bbshost(bindir, env, ["restore", backups[0][0], root,
                                         "--replace"])
            check(done.returncode == 1 and
                  "another bbshost serve is running on " + root in done.stderr,
                  "restore onto a served root: %d %s" % (done.returncode,
                                                         done.stderr))
        finally:
            stop.set()
            for t in threads:
                t.join()
            check(server.stop() == 0, "the host did not stop cleanly: " +
                  server.log())

        restored_roots = []
        for number, (dest, before) in enumerate(backups):
            restored = os.path.join(tmp, "restored%d" % number)
            done = bbshost(bindir, env, ["restore", dest, restored])
            check(done.returncode == 0 and done.stdout.startswith(
                "restored %s into %s: 3 database(s), " % (dest, restored)),
                "restore: %d %s%s" % (done.returncode, done.stdout,
                                      done.stderr))
            findings.round = number
            mailings = crash.check_root(restored, before, findings)
            copies = check_attachments(crash, restored, before, world,
                                       findings)
            check(copies > number, "backup %d holds %d attachment copies"
                  % (number, copies))
            leftovers = [f for d, _, names in os.walk(restored) for f in names
                         if f.endswith(("-wal", "-shm", ".part", ".prior"))]
            findings.check(not leftovers, "no leftovers",
                           "restored root holds %s" % leftovers)
            print("backup %d: %d mailings, %d attachment copies, %d acked "
                  "before it" % (number, len(mailings), copies,
                                 len(before.acked_mailings)), flush=True)
            restored_roots.append(restored)

        # A non-empty root is replaced only when told to.
        target = restored_roots[0]
        done = bbshost(bindir, env, ["restore", backups[-1][0], target])
        check(done.returncode == 1 and done.stderr.endswith(
            target + " is not empty; restore --replace removes what it holds "
            "and puts the backup in its place\n"),
            "restore onto a non-empty root: " + done.stderr)
        done = bbshost(bindir, env, ["restore", files, os.path.join(tmp, "x")])
        check(done.returncode == 1 and
              "%s is no complete bbshost backup (it has no BACKUP file)" % files
              in done.stderr, "restore of no backup: " + done.stderr)
        done = bbshost(bindir, env, ["restore", backups[-1][0], target,
                                     "--replace"])
        check(done.returncode == 0, "restore --replace: " + done.stderr)
        crash.check_root(target, backups[-1][1], findings)
        check_attachments(crash, target, backups[-1][1], world, findings)

        # The restored root serves: a new user gets every live mailing.
        crash.add_user(bindir, target, "NEWB", env)
        with sqlite3.connect(os.path.join(target, "TORVSH.DAT")) as db:
            live = sum(1 for (data,) in db.execute(
                "SELECT data FROM keyed_records") if crash.fields(data)[0])
        server = crash.Server(bindir, target, logs, 1)
        try:
            check(server.up(), "serve on the restored root: " + server.log())
            caller = Caller(server.telnet)
            told = caller.logon("NEWB", crash.PASSWORD)
            caller.close()
        finally:
            check(server.stop() == 0, "the restored host did not stop: " +
                  server.log())
        with sqlite3.connect(os.path.join(target, "host.db")) as db:
            got = db.execute("SELECT count(*) FROM mail WHERE recipient = "
                             "'NEWB'").fetchone()[0]
        check(told == live and got == live,
              "NEWB was told of %d mails and holds %d; %d mailings are live"
              % (told, got, live))
    check(not findings.items, "%d findings: %s" % (len(findings.items),
                                                  findings.items[:5]))
    print("backup test passed: %d backups under load, %d checks" %
          (len(backups), findings.checks))


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        sys.exit(1)
