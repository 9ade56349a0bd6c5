#!/usr/bin/env bash
# Installs, from Debian packages, everything the benchmark suite needs on a
# fresh Debian 12 machine: the peer engines, the whole-process peers, the
# timing tools, Google Benchmark, and the packages the corpora are built from.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  # build
  g++ cmake make pkg-config libbenchmark-dev
  # peer libraries
  libre2-dev libpcre2-dev libonig-dev
  # whole-process peers and timing
  grep ripgrep ugrep hyperfine time locales ltrace
  # corpus sources: Japanese manual pages and a Japanese-English
  # dictionary; English manual pages and docs for the ASCII control corpus
  man-db groff-base manpages-ja manpages-ja-dev edict
  manpages manpages-dev perl-doc debian-reference-en bash-doc glibc-doc
)
# Hyperscan is built for x86-64 only.
if [ "$(dpkg --print-architecture)" = amd64 ]; then PACKAGES+=(libhyperscan-dev); fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  # Manual pages are excluded by default in some minimal images.
  if [ -f /etc/dpkg/dpkg.cfg.d/excludes ]; then
    $SUDO sed -i 's|^path-exclude=/usr/share/man/|#&|' /etc/dpkg/dpkg.cfg.d/excludes
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# grep's Shift-JIS peer needs a Shift-JIS locale.
if ! locale -a 2>/dev/null | grep -qi '^ja_JP\.sjis$'; then
  $SUDO localedef -f SHIFT_JIS -i ja_JP ja_JP.SJIS 2>/dev/null || true
fi
locale -a | grep -qi '^ja_JP\.sjis$' || { echo "install-peers: could not create the ja_JP.SJIS locale" >&2; exit 1; }
echo "install-peers: all benchmark packages are installed"
