#!/usr/bin/env bash
# Installs what building and testing both tools need on Debian or Ubuntu,
# skipping what is already there. Runs as root, or through sudo when that is
# available.
#
#   tools/install-deps.sh                 # everything: both tools, their tests, the packages
#   tools/install-deps.sh linux windows   # only those parts (tools/demo.sh asks for each)
#
# The parts:
#   linux    building harkwell and running it on a private PipeWire server
#   windows  cross-building Harkwell.exe and running it under Wine
#   tests    what only the test command needs besides those two
set -euo pipefail

# The part each Debian package belongs to.
linux_packages=(cmake ninja-build python3 g++ pkg-config libpipewire-0.3-dev
                # A PipeWire server with its session manager, PulseAudio
                # bridge and players (pw-play, paplay), and a session bus.
                pipewire pipewire-bin wireplumber pipewire-pulse pulseaudio-utils dbus)
windows_packages=(cmake ninja-build python3 g++-mingw-w64-x86-64-posix wine wine64)
test_packages=(googletest clang-format ffmpeg sox
               # Graphs of real desktops in the Linux tests: sandboxes and JACK
               # players (jack-play, and our own tone player, built against libjack).
               bubblewrap pipewire-jack jack-tools libjack-jackd2-dev
               # Browsers, the players users most often record.
               chromium firefox-esr
               # The packages (tools/package.sh) and their tests (tests/packaging/):
               # the Debian package's dependencies computed and checked, virtual
               # environments with pip, manual pages, the type checker that checks a
               # user's script against the wheel (Debian's mypy, run by Debian's python3).
               dpkg-dev lintian python3-venv python3-pip man-db python3-mypy)

parts=("$@")
if [ ${#parts[@]} -eq 0 ]; then parts=(linux windows tests); fi
packages=()
commands=()  # command:package, for what any recent version provides
tests=false
for part in "${parts[@]}"; do
  case "$part" in
    linux) packages+=("${linux_packages[@]}") ;;
    windows) packages+=("${windows_packages[@]}") ;;
    # The consumer examples' tests need Node.js, the package tests npm.
    tests) packages+=("${test_packages[@]}"); commands+=(node:nodejs npm:npm); tests=true ;;
    *) echo "usage: tools/install-deps.sh [linux|windows|tests]..." >&2; exit 2 ;;
  esac
done

# --- The second PipeWire of the Linux tests (1.4, WirePlumber 0.5) ---------
# A Debian 13 tree outside the repository, built once per machine and again
# only when its package list changes (tools/debian13-pipewire.sh).
if $tests; then "$(dirname "$0")/debian13-pipewire.sh"; fi
# ---------------------------------------------------------------------------

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
for entry in "${commands[@]}"; do
  command -v "${entry%%:*}" >/dev/null || missing+=("${entry##*:}")
done

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
if [ ${#missing[@]} -gt 0 ]; then
  missing=($(printf '%s\n' "${missing[@]}" | sort -u))
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  install=($sudo apt-get install -y -qq -o DPkg::Lock::Timeout=600)
  # The demo's parts alone need none of what their packages recommend (the
  # init system, image codecs for the C library's tools, manual pages).
  if ! $tests; then install+=(--no-install-recommends); fi
  install+=("${missing[@]}")
  # With package lists at hand (an earlier call's), try them first: the
  # demo's second call then needs no update. Lists too old fail, and are read
  # again.
  if ! compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null ||
     ! "${install[@]}" </dev/null >/dev/null 2>&1; then
    $sudo apt-get update -qq </dev/null
    "${install[@]}" </dev/null >/dev/null
  fi
fi

if ! $tests; then exit 0; fi

# From npm, for the package tests: a private registry and TypeScript, kept in
# a cache folder outside the repository (HARKWELL_NPM_TOOLS). The package's
# declarations are checked against two @types/node, installed under names of
# their own: the last release for the oldest Node.js it supports (18, what
# `npm install @types/node@18` installs; 18.0.0 itself no longer compiles with
# this TypeScript) and the newest release.
npm_tools=${HARKWELL_NPM_TOOLS:-$HOME/.cache/harkwell/npm-tools}
npm_packages=(verdaccio@6.5.2 typescript@5.9.3 types-node-oldest@npm:@types/node@18.19.130
  types-node-newest@npm:@types/node@26.6.12)
for spec in "${npm_packages[@]}"; do
  name=${spec%@npm:*} # an alias is installed under its own name
  name=${name%@*}
  manifest="$npm_tools/node_modules/$name/package.json"
  if [ ! -f "$manifest" ] || [ "$(node -p "require('$manifest').version")" != "${spec##*@}" ]; then
    echo "installing from npm into $npm_tools: ${npm_packages[*]}"
    mkdir -p "$npm_tools"
    npm install --prefix "$npm_tools" --no-audit --no-fund --loglevel=error \
      "${npm_packages[@]}" </dev/null >/dev/null
    break
  fi
done
