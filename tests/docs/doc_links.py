"""What the documentation points at: the relative links and anchors of
Markdown files, and the commands a README tells its reader to run.

Anchors follow GitHub's rules for headings: the heading's text as shown,
lowercased, every character that is not a letter, digit, space, hyphen or
underscore dropped, spaces turned into hyphens; a repeated heading gets -1,
-2, ... An element's own id or name (<a id="...">) is an anchor too.

Python 3 standard library only.
"""

import ast
import json
import os
import re
import shlex

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})(.*)$")
HEADING = re.compile(r"^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
INLINE_CODE = re.compile(r"(`+)(.+?)\1")
# [text](target) or ![alt](target "title"); the target may be in <...>.
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*(<[^>]*>|[^)\s]+)(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(\S+)")
HTML_ANCHOR = re.compile(r"<[a-zA-Z][^>]*?\s(?:id|name)=\"([^\"]+)\"")
HTML_HREF = re.compile(r"<a\s[^>]*?href=\"([^\"]+)\"")
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def split_fenced(text):
    """The lines outside fenced code blocks, as (number, line), and the fenced
    blocks, as (info string, [lines])."""
    prose, blocks = [], []
    fence = None
    for number, line in enumerate(text.splitlines(), 1):
        match = FENCE.match(line)
        if fence is None:
            if match:
                fence = (match.group(1)[0], len(match.group(1)), match.group(2).strip(), [])
            else:
                prose.append((number, line))
        elif match and match.group(1)[0] == fence[0] and len(match.group(1)) >= fence[1] \
                and not match.group(2).strip():
            blocks.append((fence[2], fence[3]))
            fence = None
        else:
            fence[3].append(line)
    if fence is not None:
        blocks.append((fence[2], fence[3]))
    return prose, blocks


def heading_text(markdown):
    """A heading's text as shown: code spans keep their content, links their
    text, emphasis markers go."""
    text = INLINE_CODE.sub(lambda m: m.group(2).strip(), markdown)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"<[^>]+>", "", text)
    return text.replace("*", "")


def slug(text):
    kept = "".join(ch for ch in heading_text(text).strip().lower()
                   if ch.isalnum() or ch in " -_")
    return kept.replace(" ", "-")


def anchors(text):
    """Every anchor a document has: its headings' slugs and its elements' ids."""
    prose, _ = split_fenced(text)
    found, seen = set(), {}
    for _, line in prose:
        match = HEADING.match(line)
        if match:
            base = slug(match.group(2) or "")
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else "%s-%d" % (base, count))
        found.update(HTML_ANCHOR.findall(line))
    return found


def links(text):
    """The link targets of a document outside code, as (line number, target)."""
    prose, _ = split_fenced(text)
    found = []
    for number, line in prose:
        without_code = INLINE_CODE.sub("", line)
        for target in INLINE_LINK.findall(without_code):
            found.append((number, target.strip("<>")))
        match = REFERENCE.match(without_code)
        if match:
            found.append((number, match.group(1).strip("<>")))
        found.extend((number, target) for target in HTML_HREF.findall(without_code))
    return found


def markdown_files(root):
    """The repository's Markdown documents, leaving out build output and
    installed packages."""
    skipped = {"build", "dist", "out", "node_modules"}
    found = []
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(name for name in subfolders
                               if name not in skipped and not name.startswith("."))
        found.extend(os.path.join(folder, name) for name in sorted(files) if name.endswith(".md"))
    return found


def broken_links(root, documents):
    """Every link among the documents that leads to no file or no heading, as
    "path:line: target: why"."""
    root = os.path.realpath(root)
    anchor_cache = {}

    def anchors_of(path):
        if path not in anchor_cache:
            with open(path, encoding="utf-8") as f:
                anchor_cache[path] = anchors(f.read())
        return anchor_cache[path]

    problems = []
    for document in documents:
        with open(document, encoding="utf-8") as f:
            text = f.read()
        name = os.path.relpath(document, root)
        for number, target in links(text):
            if SCHEME.match(target) or target.startswith("//"):
                continue
            path_part, _, fragment = target.partition("#")
            path = os.path.realpath(os.path.join(os.path.dirname(document), path_part)) \
                if path_part else os.path.realpath(document)
            where = "%s:%d: %s: " % (name, number, target)
            if not (path == root or path.startswith(root + os.sep)):
                problems.append(where + "leads out of the repository")
            elif not os.path.exists(path):
                problems.append(where + "no such file")
            elif fragment and path.endswith(".md") and fragment not in anchors_of(path):
                problems.append(where + "no such heading in %s" % os.path.relpath(path, root))
    return problems


# The programs a README may tell its reader to run besides the repository's
# files and the commands the packages install: the system's and those the
# README names as requirements.
OTHER_PROGRAMS = {
    "apt", "apt-get", "sudo", "sleep", "timeout",  # the system's
    "npm", "node", "pip", "py", "python3",         # Node.js and Python, for the packages
    "cmake", "ctest",                              # building from source
    "ffplay", "ffmpeg", "sox",                     # playing and converting the raw stream
}
SHELL_WORDS = {"cd", "source", ".", "export", "set"}
SHELL_BLOCKS = {"", "sh", "bash", "shell", "console", "bat", "cmd", "batch"}


def command_lines(readme_text):
    """The commands in the README's shell blocks: lines after a `$ ` or `> `
    prompt where a block has prompts (the rest is output), else every line;
    continued lines joined, comments dropped."""
    _, blocks = split_fenced(readme_text)
    commands = []
    for info, lines in blocks:
        if info.split(" ")[0].lower() not in SHELL_BLOCKS:
            continue
        prompted = [line[2:] for line in lines if line.startswith(("$ ", "> "))]
        if not prompted:
            prompted = [line for line in lines if line.strip() and not line.lstrip().startswith("#")]
        joined = "\n".join(prompted).replace("\\\n", " ")
        commands.extend(line.strip() for line in joined.splitlines() if line.strip())
    return commands


def programs_of(command):
    """The programs a command line starts, and the repository paths it names
    as arguments, as ([programs], [paths])."""
    command = re.sub(r"\s#\s.*$", "", command)
    programs, paths = [], []
    for segment in re.split(r"\|\||&&|\||;", command):
        try:
            words = shlex.split(segment, posix=True)
        except ValueError:
            words = segment.split()
        words = [word.lstrip("(").rstrip(")") for word in words]
        words = [word for word in words if word]
        while words and (re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0]) or words[0] == "sudo"):
            words = words[1:]
        if not words:
            continue
        if words[0] in SHELL_WORDS:
            paths.extend(words[1:2] if words[0] in ("source", ".") else [])
        else:
            programs.append(words[0])
        paths.extend(word for word in words[1:] if "/" in word and not word.startswith(("-", "/")))
    return programs, paths


def installed_commands(root):
    """The commands the packages install: npm's bin entries, the wheels'
    console scripts and executables, the Debian package's executables."""
    names = set()
    with open(os.path.join(root, "packaging", "npm", "harkwell", "package.json")) as f:
        names.update(json.load(f).get("bin", {}))
    with open(os.path.join(root, "packaging", "python", "build_wheel.py")) as f:
        tree = ast.parse(f.read())
    for node in tree.body:
        if isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Name):
            if node.targets[0].id == "CONSOLE_SCRIPTS":
                names.update(ast.literal_eval(node.value))
            elif node.targets[0].id == "EXECUTABLES":
                for executables in ast.literal_eval(node.value).values():
                    names.update(executables)
    with open(os.path.join(root, "packaging", "debian", "debian.cmake")) as f:
        for targets in re.findall(r"install\(TARGETS\s+([^)]*?)\s+RUNTIME", f.read()):
            names.update(targets.split())
    return names


def missing_commands(root, readme):
    """Every program or repository path a README's commands name that does
    not exist, as "command: why"."""
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    known = installed_commands(root) | OTHER_PROGRAMS
    top_level = set(os.listdir(root))
    problems = []
    for command in command_lines(text):
        programs, paths = programs_of(command)
        for program in programs:
            if "/" in program:
                path = os.path.join(root, program)
                if not os.path.isfile(path):
                    problems.append("%s: %s is no file of the repository" % (command, program))
                elif not os.access(path, os.X_OK):
                    problems.append("%s: %s is not executable" % (command, program))
            elif program not in known:
                problems.append("%s: %s is neither installed by the packages nor a known program"
                                % (command, program))
        for path in paths:
            if path.split("/")[0] in top_level and not os.path.exists(os.path.join(root, path)):
                problems.append("%s: %s is no file of the repository" % (command, path))
    return problems
