#!/usr/bin/env python3
"""Writes a man page from its source and the texts it shares.

make-man.py SOURCE OUTPUT [--guide FILE] [--version V] [--replace FROM TO]...
           [--help-of NAME PROGRAM | --help-tree NAME PROGRAM]...

SOURCE is roff with three kinds of marker lines:
  @HELP NAME@       the --help text of the program given as NAME, verbatim
                    (--help-tree: and of each of its subcommands, in turn);
  @GUIDE Heading@   the section "## Heading" of the guide (to the next
                    "## "), turned from Markdown into roff;
  @VERSION@         anywhere in a line, the release.
The page thus says what --help and the operator guide say, word for word,
and a change to either changes it at the next build.
"""
import os
import re
import subprocess
import sys


def roff_escape(text):
    text = text.replace("\\", "\\e")
    return text


def inline(text):
    text = roff_escape(text)
    text = re.sub(r"\*\*(.+?)\*\*", r"\\fB\1\\fR", text)
    text = re.sub(r"`([^`]+)`", r"\\fB\1\\fR", text)
    text = re.sub(r"\[([^\]]+)\]\([^)]+\)", r"\1", text)
    return text


def line_safe(text):
    # A roff line may not start with a control character.
    if text.startswith(".") or text.startswith("'"):
        return "\\&" + text
    return text


def verbatim(lines):
    out = [".PP", ".RS 4", ".nf"]
    for line in lines:
        out.append(line_safe(roff_escape(line)))
    out += [".fi", ".RE"]
    return out


def markdown_to_roff(lines):
    out = []
    i = 0
    paragraph = []

    def flush():
        if paragraph:
            out.append(".PP")
            out.extend(line_safe(inline(p)) for p in paragraph)
            paragraph.clear()

    while i < len(lines):
        line = lines[i]
        if line.startswith("### "):
            flush()
            out.append(".SS " + inline(line[4:]))
        elif line.startswith("    ") or (line == "" and False):
            flush()
            block = []
            while i < len(lines) and (lines[i].startswith("    ") or
                                      (lines[i] == "" and i + 1 < len(lines)
                                       and lines[i + 1].startswith("    "))):
                block.append(lines[i][4:])
                i += 1
            out.extend(verbatim(block))
            continue
        elif line.startswith("|"):
            flush()
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                cells = [c.strip() for c in lines[i].strip().strip("|").split("|")]
                if not all(re.fullmatch(r"-+", c) for c in cells):
                    rows.append(cells)
                i += 1
            for cells in rows[1:]:
                out.append(".TP")
                head = inline(cells[0])
                if len(cells) > 2:
                    head += " (" + inline(cells[1]) + ")"
                out.append(line_safe(head))
                out.append(line_safe(inline(cells[-1])))
            continue
        elif re.fullmatch(r"\*\*[^*]+\*\*", line.strip()):
            flush()
            out.append(".SS " + line.strip().strip("*"))
        elif line.startswith("- "):
            flush()
            item = [line[2:]]
            i += 1
            while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                item.append(lines[i].strip())
                i += 1
            out.append(".IP \\(bu 2")
            out.extend(line_safe(inline(p)) for p in item)
            continue
        elif line.strip() == "":
            flush()
        else:
            paragraph.append(line.strip())
        i += 1
    flush()
    return out


def guide_section(path, heading):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index("## " + heading) + 1
    end = start
    while end < len(lines) and not lines[end].startswith("## "):
        end += 1
    return markdown_to_roff(lines[start:end])


def help_text(command, replace):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", COLUMNS="80")
    run = subprocess.run(command + ["--help"], env=env, capture_output=True,
                         text=True, check=True)
    text = run.stdout.replace(command[0], os.path.basename(command[0]))
    for a, b in replace:
        text = text.replace(a, b)
    return text.rstrip("\n")


def subcommands(text):
    names, inside = [], False
    for line in text.split("\n"):
        if line.rstrip() == "Subcommands:":
            inside = True
        elif inside and re.match(r"  \S", line):
            names.append(line.split()[0].rstrip(","))
        elif inside and line.strip() == "":
            inside = False
    return names


def help_tree(command, replace):
    """The --help of a command and, in turn, of each of its subcommands."""
    text = help_text(command, replace)
    out = verbatim(text.split("\n"))
    for name in subcommands(text):
        out.append(".SS " + " ".join([os.path.basename(command[0])] +
                                     command[1:] + [name]))
        out.extend(help_tree(command + [name], replace))
    return out


def main(argv):
    source, output = argv[1], argv[2]
    guide, helps, replace, version = None, {}, [], ""
    i = 3
    while i < len(argv):
        if argv[i] == "--guide":
            guide = argv[i + 1]
            i += 2
        elif argv[i] == "--version":
            version = argv[i + 1]
            i += 2
        elif argv[i] == "--replace":
            replace.append((argv[i + 1], argv[i + 2]))
            i += 3
        elif argv[i] in ("--help-of", "--help-tree"):
            helps[argv[i + 1]] = (argv[i] == "--help-tree", argv[i + 2])
            i += 3
        else:
            sys.exit("make-man.py: unknown argument " + argv[i])
    out = []
    with open(source, encoding="utf-8") as f:
        for line in f.read().split("\n"):
            line = line.replace("@VERSION@", version)
            m = re.fullmatch(r"@HELP (\S+)@", line)
            g = re.fullmatch(r"@GUIDE (.+)@", line)
            if m:
                tree, program = helps[m.group(1)]
                if tree:
                    out.extend(help_tree([program], replace))
                else:
                    out.extend(verbatim(help_text([program], replace).split("\n")))
            elif g:
                out.extend(guide_section(guide, g.group(1)))
            else:
                out.append(line)
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(out).rstrip("\n") + "\n")


if __name__ == "__main__":
    main(sys.argv)
