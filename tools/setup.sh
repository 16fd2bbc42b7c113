#!/usr/bin/env bash
# Installs every build and test dependency from Debian packages. Safe to run again.
set -euo pipefail
PKGS=(cmake make ninja-build g++ clang libclang-rt-14-dev lld pkg-config
      libarchive-dev zlib1g-dev libbz2-dev liblzma-dev libisal-dev rapidjson-dev
      libgtest-dev libgmock-dev libbenchmark-dev libxml2-dev
      bash coreutils gawk tar gzip util-linux sudo rpm
      rpm2cpio cpio libarchive-tools zstd libcurl4-openssl-dev libssl-dev libgpgme-dev gnupg
      openssl curl wget acl strace)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  # Another setup run may hold the package lock: wait for it instead of failing.
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}"
fi
