"""The processes that play audio now, from `harkwell-list --json`."""

from __future__ import annotations

import dataclasses
import json
import subprocess
from dataclasses import dataclass
from typing import List, Optional, Tuple

from ._binary import binary_path
from ._errors import HarkwellError, exit_failure, start_failure

# The lister answers or gives up within 10 seconds of its own.
LIST_TIMEOUT = 30.0


@dataclass(frozen=True)
class PlayingProcess:
    """A process that plays audio now. Pass `root` to capture() to record it
    with its relatives; `application` (Linux only) is the name its stream
    states, or None; `playing` (Linux only) what its streams say they play,
    such as a browser tab's title."""

    pid: int
    root: int
    state: str  # "active" or "inactive"
    name: str
    application: Optional[str] = None
    playing: Tuple[str, ...] = ()


# A row's fields that PlayingProcess holds; a newer lister's other fields are
# left out, so that it never breaks this package.
_FIELDS = frozenset(field.name for field in dataclasses.fields(PlayingProcess))
_REQUIRED = [field.name for field in dataclasses.fields(PlayingProcess)
             if field.default is dataclasses.MISSING]


def _row(line: bytes) -> PlayingProcess:
    try:
        values = json.loads(line)
    except ValueError:
        values = None
    if not isinstance(values, dict):
        raise HarkwellError("harkwell-list --json wrote a line that is not a JSON object: %r"
                            % line[:200])
    try:
        known = {key: value for key, value in values.items() if key in _FIELDS}
        if isinstance(known.get("playing"), list):
            known["playing"] = tuple(known["playing"])
        return PlayingProcess(**known)
    except TypeError:
        missing = [field for field in _REQUIRED if field not in values]
        raise HarkwellError("harkwell-list --json wrote a row without %s: %r"
                            % (", ".join(missing), line[:200])) from None


def list_streams(binary: Optional[str] = None) -> List[PlayingProcess]:
    """One row per process that plays now, in pid order; `binary` names a
    harkwell-list executable to run in place of the package's. Raises
    HarkwellError when the lister fails."""
    path = binary or binary_path("lister")
    try:
        completed = subprocess.run([path, "--json"], stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=LIST_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise HarkwellError("harkwell-list did not answer within %g s" % LIST_TIMEOUT) from None
    except OSError as error:
        raise start_failure(path, error) from error
    if completed.returncode != 0:
        raise exit_failure("harkwell-list", completed.returncode, completed.stderr)
    return [_row(line) for line in completed.stdout.splitlines() if line.strip()]
