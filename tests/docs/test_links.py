"""Every relative link and anchor in the repository's Markdown leads to a
file and a heading that exist, and every command the README tells its reader
to run exists; and the checks themselves find what is broken."""

import os
import shutil
import stat
import tempfile
import unittest

import doc_links

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


class TheRepository(unittest.TestCase):
    def test_the_readme_docs_and_examples_are_checked(self):
        documents = [os.path.relpath(path, ROOT) for path in doc_links.markdown_files(ROOT)]
        for expected in ["README.md", os.path.join("docs", "linux.md"),
                         os.path.join("docs", "windows.md"), os.path.join("docs", "development.md"),
                         os.path.join("examples", "README.md")]:
            self.assertIn(expected, documents)

    def test_every_relative_link_and_anchor_holds(self):
        problems = doc_links.broken_links(ROOT, doc_links.markdown_files(ROOT))
        self.assertEqual(problems, [], "broken links:\n" + "\n".join(problems))

    def test_every_command_the_readme_gives_exists(self):
        readme = os.path.join(ROOT, "README.md")
        with open(readme, encoding="utf-8") as f:
            self.assertIn("tools/demo.sh", doc_links.command_lines(f.read()))
        problems = doc_links.missing_commands(ROOT, readme)
        self.assertEqual(problems, [], "missing commands:\n" + "\n".join(problems))

    def test_the_packages_install_the_tools_the_readme_runs(self):
        self.assertLessEqual({"harkwell", "harkwell-list", "Harkwell.exe", "Harkwell-list.exe"},
                             doc_links.installed_commands(ROOT))


class TheChecks(unittest.TestCase):
    """A small repository of documents, some of whose links and commands are
    broken: the checks name exactly those."""

    DOCUMENTS = {
        "README.md": "\n".join([
            "# Title",
            "## Which pid?",
            "## Which pid?",
            "## The `harkwell` node: 0.3.65 & 1.4",
            "<a id=\"kept-anchor\"></a>**Several devices.**",
            "[fine](#which-pid) [repeat](#which-pid-1) [code](#the-harkwell-node-0365--14)",
            "[element](#kept-anchor) [page](docs/page.md) [heading](docs/page.md#a-heading)",
            "[folder](docs/) [web](https://example.com/x#y) [mail](mailto:a@b.c)",
            "[missing file](docs/gone.md)",
            "[missing heading](docs/page.md#no-such-heading)",
            "[missing here](#nowhere)",
            "[outside](../elsewhere.md)",
            "`[in code](docs/gone-too.md)`",
            "",
            "```text",
            "[in a block](docs/gone-as-well.md)",
            "# not a heading",
            "```",
            "",
            "```",
            "# a comment",
            "tools/demo.sh",
            "tools/install-deps.sh && tools/run-tests.sh",
            "sleep 10 | harkwell 4242 include > a.pcm      (Linux)",
            "tools/missing.sh",
            "harkwel-list",
            "python3 examples/gone.py",
            "```",
            "",
            "```",
            "> Harkwell-list.exe",
            "PID    ROOT   STATE     NAME",
            "> Harkwell.exe 8728 include > browser.pcm",
            "```",
            "",
            "```js",
            "nosuchprogram();",
            "```",
        ]) + "\n",
        "docs/page.md": "# Page\n\n## A heading\n\n[back](../README.md#title) [bad](../README.md#not-a-heading)\n",
    }

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="harkwell-doc-links-")
        self.addCleanup(shutil.rmtree, self.root)
        for name, text in self.DOCUMENTS.items():
            self.write(name, text)
        for name in ["tools/demo.sh", "tools/install-deps.sh", "tools/run-tests.sh"]:
            self.write(name, "#!/bin/sh\n", executable=True)
        self.write("packaging/npm/harkwell/package.json",
                   '{"name": "harkwell", "bin": {"harkwell": "bin/harkwell.js"}}')
        self.write("packaging/python/build_wheel.py",
                   'CONSOLE_SCRIPTS = {"harkwell-list": "harkwell._cli:lister"}\n'
                   'EXECUTABLES = {"windows": ["Harkwell.exe", "Harkwell-list.exe"]}\n')
        self.write("packaging/debian/debian.cmake",
                   "install(TARGETS harkwell harkwell-list RUNTIME DESTINATION bin)\n")
        os.makedirs(os.path.join(self.root, "examples"))

    def write(self, name, text, executable=False):
        path = os.path.join(self.root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        if executable:
            os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)

    def test_broken_links_and_anchors_are_named(self):
        problems = doc_links.broken_links(self.root, doc_links.markdown_files(self.root))
        self.assertEqual(problems, [
            "README.md:9: docs/gone.md: no such file",
            "README.md:10: docs/page.md#no-such-heading: no such heading in docs/page.md",
            "README.md:11: #nowhere: no such heading in README.md",
            "README.md:12: ../elsewhere.md: leads out of the repository",
            "docs/page.md:5: ../README.md#not-a-heading: no such heading in README.md",
        ])

    def test_missing_commands_are_named(self):
        problems = doc_links.missing_commands(self.root, os.path.join(self.root, "README.md"))
        self.assertEqual(problems, [
            "tools/missing.sh: tools/missing.sh is no file of the repository",
            "harkwel-list: harkwel-list is neither installed by the packages nor a known program",
            "python3 examples/gone.py: examples/gone.py is no file of the repository",
        ])

    def test_a_script_that_cannot_run_is_named(self):
        os.chmod(os.path.join(self.root, "tools", "demo.sh"), 0o644)
        problems = doc_links.missing_commands(self.root, os.path.join(self.root, "README.md"))
        self.assertIn("tools/demo.sh: tools/demo.sh is not executable", problems)

    def test_anchors_follow_githubs_rules(self):
        cases = [
            ("Which pid?", "which-pid"),
            ("On both servers: PipeWire 0.3.65 and 1.4.2", "on-both-servers-pipewire-0365-and-142"),
            ("The platform's capture", "the-platforms-capture"),
            ("Soak (one hour)", "soak-one-hour"),
            ("1a. Throughput in bursts (64 packets per wake)", "1a-throughput-in-bursts-64-packets-per-wake"),
            ("Without Windows: the simulated audio stack", "without-windows-the-simulated-audio-stack"),
            ("The `harkwell_list` **tool**", "the-harkwell_list-tool"),
            ("[Linked](x.md) heading", "linked-heading"),
            ("Größe — Ünïcode", "größe--ünïcode"),
        ]
        for heading, anchor in cases:
            with self.subTest(heading=heading):
                self.assertEqual(doc_links.slug(heading), anchor)


if __name__ == "__main__":
    unittest.main()
