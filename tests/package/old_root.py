"""A root made by an earlier release: what is in it, as the programs show
it. make_fixture.py writes the fixture and these views of it; the old-root
test shows the same views with the current build and compares."""
import hashlib
import os
import sqlite3

from serving import run

USERS = ("SYSOP", "ALICE", "BOB")
MODULE_IN_FIXTURE = "/usr/lib/bbshost/modules/TORVSH.so"
BANNED_ADDRESS = "192.0.2.7"
BANNED_UNTIL_MS = 4102444800000  # 2100-01-01


def views(bbshost, ctl, root, env, cs_port):
    """Each view's name and text; torvs-ctl needs the host serving on cs_port."""
    shown = {"user list": run([bbshost, "user", "list", root], env).stdout}
    for user in USERS:
        shown["mail list " + user] = run([bbshost, "mail", "list", root, user],
                                         env).stdout
    base = [ctl, "--port", str(cs_port), "--user", "SYSOP"]
    listed = run(base + ["list"], env).stdout
    shown["torvs-ctl list"] = listed
    for line in listed.split("\n"):
        number = line.split("\t")[0].split()[0] if line.strip() else ""
        if number.isdigit():
            shown["torvs-ctl get " + number] = run(base + ["get", number],
                                                   env).stdout
            shown["torvs-ctl stats " + number] = run(base + ["stats", number],
                                                     env).stdout
    return shown


def stored_files(root):
    """The attachments and mail copies under the root, with their digests."""
    found = {}
    for sub in ("TORVSH/DATA", "MAIL"):
        for name in sorted(os.listdir(os.path.join(root, sub))):
            with open(os.path.join(root, sub, name), "rb") as f:
                found[sub + "/" + name] = hashlib.sha256(f.read()).hexdigest()
    return found


def failed_logons(root):
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(root, "host.db"),
                         uri=True)
    try:
        return [list(r) for r in db.execute(
            "SELECT address, failures, banned_until_ms FROM logon_failures "
            "ORDER BY address")]
    finally:
        db.close()
