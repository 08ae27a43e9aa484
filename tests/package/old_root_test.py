#!/usr/bin/env python3
"""Opens every root fixture under tests/data (a root made by an earlier
release) with the current build: the users log on with their passwords,
bbshost and torvs-ctl show what the release that made it showed (users,
mailings, mails, statistics), its attachment files are intact, its ban
table is read, and the stored marks hold: a new mailing reaches a user
once, beside the mails the user already had.

Usage: old_root_test.py BUILD_DIR DATA_DIR
"""
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree

import glob
import json
import os
import re
import subprocess

import old_root
from serving import (Caller, Failure, Serving, check, environment, run,
                     scratch_dir)


def open_fixture(build, tarball, expected, scratch):
    bbshost = os.path.join(build, "bin", "bbshost")
    ctl = os.path.join(build, "bin", "torvs-ctl")
    env = environment(scratch)
    subprocess.run(["tar", "-xzf", tarball, "-C", scratch], check=True)
    root = os.path.join(scratch, "root-" + expected["version"])
    # An installed host keeps its module where the package put it; this
    # build's module stands in for it.
    conf_path = os.path.join(root, "bbshost.conf")
    with open(conf_path) as f:
        conf = f.read()
    check("path = " + old_root.MODULE_IN_FIXTURE + "\n" in conf, conf)
    with open(conf_path, "w") as f:
        f.write(conf.replace(old_root.MODULE_IN_FIXTURE,
                             os.path.join(build, "modules", "TORVSH.so")))
    check(old_root.failed_logons(root) == expected["bans"],
          "the ban table: %r" % old_root.failed_logons(root))
    check(old_root.stored_files(root) == expected["files"],
          "the attachment files: %r" % old_root.stored_files(root))
    server = Serving(bbshost, root, env, scratch)
    try:
        server.wait_ready()
        for user, unread in (("ALICE", 0), ("BOB", 1)):
            caller = Caller(server.telnet)
            check(caller.logon(user) == unread, user + "'s unread mails")
            caller.send("G")
            caller.until_closed()
            caller.close()
        shown = old_root.views(bbshost, ctl, root, env, server.cs)
        for name in sorted(set(shown) | set(expected["views"])):
            check(shown.get(name) == expected["views"].get(name),
                  "%s shows\n%s\ninstead of\n%s" % (
                      name, shown.get(name), expected["views"].get(name)))
        base = [ctl, "--port", str(server.cs), "--user", "SYSOP"]
        added = run(base + ["add", "--topic", "After the upgrade", "--text",
                            "New", "--sex", "any", "--days", "0"], env).stdout
        check(re.search(r"\d+", added) is not None, "add printed " + added)
        caller = Caller(server.telnet)
        check(caller.logon("BOB") == 2, "BOB's unread mails after a new mailing")
        caller.send("G")
        caller.until_closed()
        caller.close()
        mails = run([bbshost, "mail", "list", root, "BOB"], env).stdout
        topics = [line.split("\t")[3] for line in mails.split("\n") if line]
        check(topics == ["Welcome to the fixture", "After the upgrade"],
              "BOB's mailbox: " + mails)
        code, rest, _ = server.stop()
        check(code == 0 and rest.endswith("stopped\n"),
              "serve ended %d: %s %s" % (code, rest, server.log()))
        check(old_root.failed_logons(root) == expected["bans"],
              "the ban after serving: %r" % old_root.failed_logons(root))
    finally:
        server.close()


def main():
    build, data = os.path.abspath(sys.argv[1]), sys.argv[2]
    fixtures = sorted(glob.glob(os.path.join(data, "root-*.tar.gz")))
    check(fixtures, "no root fixture in " + data)
    for tarball in fixtures:
        with open(tarball[:-len(".tar.gz")] + ".json") as f:
            expected = json.load(f)
        with scratch_dir("old-root-test-") as scratch:
            open_fixture(build, tarball, expected, scratch)
        print("opened " + os.path.basename(tarball))


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        sys.exit(1)
