"""Real browsers for the tests: Debian's Chromium and Firefox ESR, each in a
fresh profile, with no display, playing a WebAudio tone from a local page
(pages/tone.html) into the private server through its PulseAudio bridge, as
a tab of a meeting or a video does."""

import os
import shlex
import urllib.parse

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pages", "tone.html")
AMPLITUDE = 0.3  # of the page's tone
KINDS = ("chromium", "firefox")
# The executables the tests run; each keeps its pid when its wrapper script
# starts the real program.
EXECUTABLES = {"chromium": "chromium", "firefox": "firefox-esr"}
# What each names itself in its streams (application.name).
APPLICATIONS = {"chromium": "Chromium", "firefox": "Firefox"}


def page_url(hz, delay_ms=0, title=None):
    query = {"hz": hz, "delay": delay_ms}
    if title is not None:
        query["title"] = title
    return "file://%s?%s" % (PAGE, urllib.parse.urlencode(query))


def browser_command(kind, profile, url):
    """The argv that starts a browser of that kind on `url`, in the fresh
    profile folder `profile`, playing without a user's gesture."""
    if kind == "chromium":
        argv = [EXECUTABLES[kind],
                # No display, but real sound: --headless would give the
                # audio service a fake output that reaches no server.
                "--ozone-platform=headless", "--disable-gpu",
                "--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check",
                # Nothing to fetch on a machine without a network.
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--autoplay-policy=no-user-gesture-required"]
        if os.geteuid() == 0:
            # Its sandbox refuses to run as root. The audio service that
            # plays runs unsandboxed in either case (a child of the main
            # process with a pid of the host), so who plays is the same.
            argv.append("--no-sandbox")
        return argv + [url]
    if kind == "firefox":
        with open(os.path.join(profile, "user.js"), "w") as prefs:
            prefs.write('user_pref("media.autoplay.default", 0);\n'
                        'user_pref("browser.shell.checkDefaultBrowser", false);\n'
                        'user_pref("datareporting.policy.dataSubmissionEnabled", false);\n'
                        'user_pref("app.update.auto", false);\n')
        return [EXECUTABLES[kind], "--headless", "--no-remote", "--profile", profile, url]
    raise ValueError("no browser of kind %r" % kind)


def shell_command(argv):
    return " ".join(shlex.quote(arg) for arg in argv)
