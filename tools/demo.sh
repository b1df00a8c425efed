#!/usr/bin/env bash
# From a fresh Debian or Ubuntu machine: installs what each part needs, then
#  1. builds the Linux harkwell and records two real process trees on a
#     private, headless PipeWire, each in include and in exclude mode, into
#     out/linux/*.wav (tools/demo_linux.py; pass --running to use the
#     session's PipeWire instead);
#  2. builds Harkwell.exe and the simulated audio stack, and records a
#     simulated system under Wine into out/windows/*.wav (tools/demo_windows.py).
# Exits non-zero when any recording is wrong. Only the demo's packages are
# installed; the test command installs the rest (tools/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh linux
cmake --preset linux-demo >/dev/null
cmake --build --preset linux-demo --target harkwell
python3 -u tools/demo_linux.py --tool build/linux-demo/harkwell --out out/linux "$@"
echo
echo "--- Harkwell.exe under Wine, against the simulated audio stack ---"
tools/install-deps.sh windows
source tools/wine-env.sh
cmake --preset mingw-demo >/dev/null
cmake --build --preset mingw-demo --target Harkwell simaudio
python3 -u tools/demo_windows.py --build build/mingw-demo --out out/windows
