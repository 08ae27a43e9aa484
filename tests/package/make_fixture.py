#!/usr/bin/env python3
"""Makes tests/data/root-VERSION.tar.gz: a root made by this build with
users, mailings (one with an attachment), delivered mails and their marks,
a mail read and a receipt returned, failed logons that ban an address
(moved to 192.0.2.7 until 2100), and the mailings' statistics; and root-VERSION.json, what the programs show of it.

Usage: make_fixture.py BUILD_DIR VERSION OUT_DIR

The passwords are the tests' own (serving.PASSWORD), stored only as
hashes; the root's TLS and SSH keys are left out of the fixture.
"""
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree

import json
import os
import re
import shutil
import sqlite3
import subprocess

import old_root
from serving import PASSWORD, Caller, Failure, Serving, check, environment, run, scratch_dir


def main():
    build, version, out_dir = sys.argv[1:4]
    build = os.path.abspath(build)
    bbshost = os.path.join(build, "bin", "bbshost")
    ctl = os.path.join(build, "bin", "torvs-ctl")
    with scratch_dir("make-fixture-") as scratch:
        env = environment(scratch)
        root = os.path.join(scratch, "root")
        run([bbshost, "init", root], env)
        for user, age, sex, extra in (("SYSOP", "40", "M", ["--class", "SYSOP", "--key", "SYSOP"]),
                                      ("ALICE", "30", "F", ["--key", "VIP"]),
                                      ("BOB", "50", "M", [])):
            run([bbshost, "user", "add", root, user, "--password-stdin", "--age",
                 age, "--sex", sex] + extra, env, PASSWORD + "\n")
        attachment = os.path.join(scratch, "catalogue.txt")
        with open(attachment, "w") as f:
            f.write("".join("catalogue line %d\r\n" % i for i in range(40)))
        server = Serving(bbshost, root, env, scratch)
        try:
            server.wait_ready()
            base = [ctl, "--port", str(server.cs), "--user", "SYSOP"]
            run(base + ["add", "--topic", "Welcome to the fixture", "--text",
                        "Hello everybody", "--sex", "any", "--days", "0",
                        "--attach", attachment], env)
            run(base + ["add", "--topic", "For VIP women", "--text",
                        "Only for you", "--sex", "female", "--key", "VIP",
                        "--receipt", "--days", "0"], env)
            for user, mails in (("ALICE", 2), ("BOB", 1)):
                caller = Caller(server.telnet)
                check(caller.logon(user) == mails, user + "'s mails")
                if user == "ALICE":
                    # Reading the mailing that asks for one returns a receipt.
                    caller.send("M")
                    caller.send("2")
                    caller.wait_for(rb"Only for you")
                    caller.send("X")
                caller.send("G")
                caller.until_closed()
                caller.close()
            code, _, _ = server.stop()
            check(code == 0, "serve stopped with %d" % code)
        finally:
            server.close()
        run([bbshost, "mail", "show", root, "ALICE", "1"], env)
        # The views need a serving host for torvs-ctl.
        server = Serving(bbshost, root, env, scratch)
        try:
            server.wait_ready()
            shown = old_root.views(bbshost, ctl, root, env, server.cs)
            # Five wrong passwords (three to a connection) ban the address.
            caller = None
            for attempt in range(5):
                if caller is None:
                    caller = Caller(server.telnet)
                    caller.wait_for(rb"User-ID: ")
                caller.send("BOB")
                caller.wait_for(rb"Password: ")
                caller.send("wrong-password")
                try:
                    caller.wait_for(rb"User-ID: ")
                except Failure:
                    caller.close()
                    caller = None
            if caller is not None:
                caller.close()
            server.stop()
        finally:
            server.close()
        bans = old_root.failed_logons(root)
        check(len(bans) == 1 and bans[0][0] == "127.0.0.1" and bans[0][2] > 0,
              "no ban stored: %r" % bans)
        # The ban the host stored, moved to a documentation address and a
        # far end, so that it neither locks the tests out nor expires.
        conn = sqlite3.connect(os.path.join(root, "host.db"))
        conn.execute("UPDATE logon_failures SET address = ?, banned_until_ms = ?",
                     (old_root.BANNED_ADDRESS, old_root.BANNED_UNTIL_MS))
        conn.commit()
        conn.close()
        bans = old_root.failed_logons(root)
        for name in ("tls", "ssh", "TEMP", "bbshost.lock"):
            path = os.path.join(root, name)
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.exists(path):
                os.remove(path)
        conf_path = os.path.join(root, "bbshost.conf")
        with open(conf_path) as f:
            conf = f.read()
        conf = re.sub(r"(?m)^path = .*$", "path = " + old_root.MODULE_IN_FIXTURE, conf)
        with open(conf_path, "w") as f:
            f.write(conf)
        # The last connection to close folds the WAL into the database file.
        for db in ("host.db", "USERS.DAT", "TORVSH.DAT"):
            conn = sqlite3.connect(os.path.join(root, db))
            busy = conn.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()[0]
            conn.close()
            check(busy == 0, db + " could not be checkpointed")
        leftovers = [n for n in os.listdir(root) if n.endswith(("-wal", "-shm"))]
        check(not leftovers, "database companions left: %r" % leftovers)
        expected = {"version": version, "views": shown,
                    "files": old_root.stored_files(root), "bans": bans}
        name = "root-" + version
        with open(os.path.join(out_dir, name + ".json"), "w") as f:
            json.dump(expected, f, indent=1, sort_keys=True)
            f.write("\n")
        subprocess.run(["tar", "--sort=name", "--owner=0", "--group=0",
                        "--numeric-owner", "--mtime=2026-12-25 12:00Z", "-czf",
                        os.path.join(out_dir, name + ".tar.gz"), "-C", scratch,
                        "--transform", "s,^root,%s," % name, "root"], check=True)


if __name__ == "__main__":
    main()
