"""Whether a process exists, asked without touching it: never by sending it
a signal (on Windows os.kill(pid, 0) would end the process)."""

from __future__ import annotations

import os
import sys
from typing import Optional

if sys.platform == "win32":
    import ctypes
    from ctypes import wintypes

    _PROCESS_QUERY_LIMITED_INFORMATION = 0x1000
    _ERROR_ACCESS_DENIED = 5
    _ERROR_INVALID_PARAMETER = 87  # OpenProcess's answer for an id no process has
    _STILL_ACTIVE = 259

    def process_exists(pid: int) -> Optional[bool]:
        """True or False, or None when the system does not tell. Opening the
        process for the least access there is (limited query) and reading its
        exit code changes nothing in it; a process that refuses even that
        (access denied: a protected or another user's process) exists. A
        process that ended with code 259 (STILL_ACTIVE) counts as running."""
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        kernel32.OpenProcess.restype = wintypes.HANDLE
        kernel32.OpenProcess.argtypes = (wintypes.DWORD, wintypes.BOOL, wintypes.DWORD)
        kernel32.GetExitCodeProcess.restype = wintypes.BOOL
        kernel32.GetExitCodeProcess.argtypes = (wintypes.HANDLE, ctypes.POINTER(wintypes.DWORD))
        kernel32.CloseHandle.restype = wintypes.BOOL
        kernel32.CloseHandle.argtypes = (wintypes.HANDLE,)
        handle = kernel32.OpenProcess(_PROCESS_QUERY_LIMITED_INFORMATION, False, pid)
        if not handle:
            error = ctypes.get_last_error()
            if error == _ERROR_ACCESS_DENIED:
                return True
            if error == _ERROR_INVALID_PARAMETER:
                return False
            return None
        try:
            code = wintypes.DWORD()
            if not kernel32.GetExitCodeProcess(handle, ctypes.byref(code)):
                return None
            # An ended process whose handle someone still holds can be opened.
            return code.value == _STILL_ACTIVE
        finally:
            kernel32.CloseHandle(handle)

else:
    def process_exists(pid: int) -> Optional[bool]:
        """True or False from /proc (a zombie still exists), or None where
        there is no /proc."""
        if not os.path.isdir("/proc/self"):
            return None
        return os.path.exists("/proc/%d" % pid)
