#!/usr/bin/env python3
"""The Debian package: built by CPack, unpacked with dpkg -x into a scratch
directory, and run from there: init, serve (ready as systemd is told),
a telnet logon, torvs-ctl list, a clean stop on SIGTERM; then lintian on
the package and systemd-analyze verify on its units.

Usage: package_test.py BUILD_DIR VERSION
"""
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree

import glob
import os
import re
import subprocess

from serving import (PASSWORD, Caller, Failure, Serving, check, environment,
                     journal_lines_ok, run, scratch_dir)


def build_package(build, scratch):
    out = os.path.join(scratch, "out")
    run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B",
         out], os.environ)
    debs = glob.glob(os.path.join(out, "*.deb"))
    check(len(debs) == 1, "cpack made %r" % debs)
    return debs[0]


def check_control(deb, version):
    info = run(["dpkg-deb", "--field", deb, "Package", "Version", "Depends"],
               os.environ).stdout
    check("Package: torvsh" in info, info)
    check("Version: " + version in info, info)
    depends = re.search(r"Depends: (.*)", info).group(1)
    for lib in ("adduser", "libc6", "libsqlite3-0", "libsodium23", "libssh-",
                "libsystemd0", "libqt6widgets6", "libtelnet2"):
        check(lib in depends, "Depends lacks %s: %s" % (lib, depends))
    listing = run(["dpkg-deb", "--contents", deb], os.environ).stdout
    for path in ("./usr/bin/bbshost", "./usr/bin/torvs-ctl", "./usr/bin/TORVS101",
                 "./usr/lib/bbshost/modules/TORVSH.so",
                 "./usr/lib/bbshost/modules/TORVSH.MCV",
                 "./usr/lib/bbshost/modules/TORVSH.MDF",
                 "./lib/systemd/system/bbshost@.service",
                 "./usr/share/man/man8/bbshost.8.gz",
                 "./usr/share/man/man5/bbshost.conf.5.gz",
                 "./usr/share/man/man1/torvs-ctl.1.gz",
                 "./usr/share/man/man1/TORVS101.1.gz",
                 "./usr/share/doc/torvsh/operator-guide.md",
                 "./usr/share/doc/torvsh/CHANGELOG.md",
                 "./usr/share/doc/torvsh/copyright",
                 "./var/lib/bbshost/"):
        check(re.search(r" " + re.escape(path) + r"( |$)", listing, re.M),
              "the package lacks " + path)
    scripts = run(["dpkg-deb", "--info", deb, "postinst"], os.environ).stdout
    check("adduser --system" in scripts, "postinst makes no system user")


def serve_from(tree, version, scratch):
    bindir = os.path.join(tree, "usr", "bin")
    bbshost = os.path.join(bindir, "bbshost")
    ctl = os.path.join(bindir, "torvs-ctl")
    env = environment(scratch)
    for program in ("bbshost", "torvs-ctl"):
        shown = run([os.path.join(bindir, program), "--version"], env).stdout
        check(shown == "%s %s\n" % (program, version), shown)
    root = os.path.join(scratch, "roots", "main")
    run([bbshost, "init", root], env)
    with open(os.path.join(root, "bbshost.conf")) as f:
        conf = f.read()
    module = os.path.join(tree, "usr", "lib", "bbshost", "modules", "TORVSH.so")
    check("path = " + module + "\n" in conf,
          "init did not find the unpacked module: " + conf)
    run([bbshost, "user", "add", root, "SYSOP", "--password-stdin", "--age",
         "40", "--sex", "M", "--class", "SYSOP", "--key", "SYSOP"], env,
        PASSWORD + "\n")
    server = Serving(bbshost, root, env, scratch)
    caller = None
    try:
        server.wait_ready()
        caller = Caller(server.telnet)
        check(caller.logon("SYSOP") == 0, "a new operator has no mail")
        empty = run([ctl, "--port", str(server.cs), "--user", "SYSOP", "list"],
                    env, ok=False)
        check(empty.returncode == 4 and "no mailing is stored yet" in empty.stderr,
              "torvs-ctl list on a new root: %s" % empty.stderr)
        added = run([ctl, "--port", str(server.cs), "--user", "SYSOP", "add",
                     "--topic", "From the package", "--text", "Hello",
                     "--sex", "any", "--days", "30"], env).stdout
        listed = run([ctl, "--port", str(server.cs), "--user", "SYSOP", "list"],
                     env).stdout
        check("From the package" in listed and added.strip() in listed,
              "torvs-ctl list: " + listed)
        code, rest, stopping = server.stop()
        check(code == 0, "serve exited %d on SIGTERM: %s" % (code, server.log()))
        check(rest.endswith("stopped\n"), "serve's last words: " + rest)
        check("STOPPING=1" in stopping, "no STOPPING=1: %r" % stopping)
        told = caller.until_closed()
        check(b"The host is shutting down now" in told,
              "the caller was not told: %r" % told[-300:])
        journal_lines_ok(server.log())
        audit = run([bbshost, "audit", root], env).stdout
        check(re.search(r"Mailing added\t%s by SYSOP" % re.escape(added.strip()),
                        audit), "the stop lost the add's audit entry: " + audit)
    finally:
        if caller:
            caller.close()
        server.close()


def check_man_pages(tree, env):
    """The pages render without warnings, and hold every option and
    subcommand that the programs' --help lists."""
    mandir = os.path.join(tree, "usr", "share", "man")
    pages = {"bbshost": "man8/bbshost.8.gz", "bbshost.conf": "man5/bbshost.conf.5.gz",
             "torvs-ctl": "man1/torvs-ctl.1.gz", "TORVS101": "man1/TORVS101.1.gz"}
    text = {}
    for name, page in pages.items():
        shown = subprocess.run(["man", "--warnings", "-l", os.path.join(mandir, page)],
                               env=dict(env, MANWIDTH="200"), capture_output=True,
                               text=True)
        check(shown.returncode == 0 and shown.stderr == "",
              "man %s: %s" % (page, shown.stderr))
        text[name] = shown.stdout
    bindir = os.path.join(tree, "usr", "bin")
    for program, commands in (("bbshost", [[], ["serve"], ["user", "add"], ["init"]]),
                              ("torvs-ctl", [[], ["add"], ["list"]]),
                              ("TORVS101", [[]])):
        for command in commands:
            helped = run([os.path.join(bindir, program)] + command + ["--help"],
                         env).stdout
            for option in re.findall(r"(?m)^\s+(-[-\w]+|--[\w-]+)", helped):
                check(option in text[program],
                      "%s(%s) lacks %s" % (program, " ".join(command), option))
    for key in ("max_mail_text", "cs_listen", "ssh_listen", "logon_delay_ms",
                "max_upload_bytes"):
        check(key in text["bbshost.conf"], "bbshost.conf(5) lacks " + key)


def lintian(deb):
    done = subprocess.run(["lintian", "--tag-display-limit", "0", deb],
                          capture_output=True, text=True)
    report = done.stdout + done.stderr
    print(report)
    errors = [l for l in report.split("\n") if l.startswith("E: ")]
    check(not errors, "lintian errors:\n" + "\n".join(errors))


def verify_unit(tree, scratch):
    """systemd-analyze verify on the units as packaged (the host's, the
    nightly backup's service and timer); only the program is taken from the
    unpacked tree, and man finds the pages there."""
    units = {}
    for name in ("bbshost@.service", "bbshost-backup@.service",
                 "bbshost-backup@.timer"):
        with open(os.path.join(tree, "lib", "systemd", "system", name)) as f:
            units[name] = f.read()
    check("ExecStart=/usr/bin/bbshost serve " in units["bbshost@.service"],
          units["bbshost@.service"])
    check("exec /usr/bin/bbshost backup /var/lib/bbshost/%i "
          "\"/var/backups/bbshost/%i/$(date -u " in
          units["bbshost-backup@.service"], units["bbshost-backup@.service"])
    unitdir = os.path.join(scratch, "units")
    os.makedirs(unitdir)
    program = os.path.join(tree, "usr", "bin", "bbshost")
    for name, unit in units.items():
        with open(os.path.join(unitdir, name), "w") as f:
            f.write(unit.replace("/usr/bin/bbshost", program))
    env = dict(os.environ, MANPATH=os.path.join(tree, "usr", "share", "man"))
    for instance in ("bbshost@main.service", "bbshost-backup@main.service",
                     "bbshost-backup@main.timer"):
        done = subprocess.run(["systemd-analyze", "verify",
                               os.path.join(unitdir, instance)],
                              env=env, capture_output=True, text=True,
                              cwd=unitdir)
        check(done.returncode == 0 and done.stdout + done.stderr == "",
              "systemd-analyze verify %s: %s%s" % (instance, done.stdout,
                                                   done.stderr))


def main():
    build, version = os.path.abspath(sys.argv[1]), sys.argv[2]
    with scratch_dir("package-test-") as scratch:
        deb = build_package(build, scratch)
        check_control(deb, version)
        tree = os.path.join(scratch, "tree")
        run(["dpkg", "-x", deb, tree], os.environ)
        serve_from(tree, version, scratch)
        check_man_pages(tree, environment(scratch))
        verify_unit(tree, scratch)
        lintian(deb)
    print("package test passed")


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        sys.exit(1)
