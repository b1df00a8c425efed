"""The errors of the package: every failure of its API is a HarkwellError."""

import os
import re
import signal
from typing import Optional

# The dynamic loader's words when a shared library the executable needs is
# not installed (Linux), and its exit status then.
_MISSING_LIBRARY = re.compile(r"error while loading shared libraries: ([^:\s]+)")
_LOADER_STATUS = 127
_FAILED = 1  # the tools' status for a failure after the arguments were accepted

# What status 1 means when the tool said nothing: it writes a line for every
# failure to set a capture up, none for the audio system failing later.
_SILENT_FAILURE = {
    "nt": "the audio system failed during the capture (its device or audio service went away)",
    "posix": "the PipeWire server went away during the capture, or could not be reached "
             "any more, or removed the capture's stream",
}


class HarkwellError(Exception):
    """A failure of the harkwell package: a run of harkwell or harkwell-list
    that failed, an argument it cannot take, or a file it cannot write.

    status is the exit status (1: a failure after the arguments were accepted,
    2: usage; negative: killed by that signal), or None when nothing ran;
    tool_message is the line the tool wrote on stderr ("" when none).
    """

    def __init__(self, message: str, status: Optional[int] = None,
                 tool_message: str = "") -> None:
        super().__init__(message)
        self.status = status
        self.tool_message = tool_message


class ArgumentError(HarkwellError, ValueError):
    """An argument the API cannot take (also a ValueError)."""


class FileError(HarkwellError, OSError):
    """A file the API cannot create or write (also an OSError)."""


def exit_failure(program: str, status: int, stderr: bytes) -> HarkwellError:
    """The error of an executable that ended with `status`."""
    tool_message = stderr.decode("utf-8", "replace").strip()
    library = _MISSING_LIBRARY.search(tool_message) if status == _LOADER_STATUS else None
    if library:
        return HarkwellError(
            "%s cannot start: the shared library %s is missing. It needs the PipeWire client "
            "library (Debian, Ubuntu: apt install libpipewire-0.3-0) and a running PipeWire "
            "server." % (program, library.group(1)), status, tool_message)
    if status < 0:
        how = "was killed by " + _signal_name(-status)
    else:
        how = "exited with status %d" % status
    if tool_message:
        explanation = ": " + tool_message
    elif program == "harkwell" and status == _FAILED and os.name in _SILENT_FAILURE:
        explanation = " and no message: " + _SILENT_FAILURE[os.name]
    else:
        explanation = ""
    return HarkwellError("%s %s%s" % (program, how, explanation), status, tool_message)


def _signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal %d" % number


def start_failure(path: str, cause: OSError) -> HarkwellError:
    """The error of an executable that could not be started at all."""
    return HarkwellError("cannot start %s: %s" % (path, cause))
