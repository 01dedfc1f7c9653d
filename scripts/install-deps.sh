#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the program need
# (clang and its sanitizer and libFuzzer run-times for the sanitized build),
# skipping those already present. Runs apt-get update once, only when
# something is missing. Works as root or through sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-translations-l10n libgl-dev
  nlohmann-json3-dev libzip-dev libcurl4-openssl-dev libssl-dev
  libvips-dev libvips-tools libcpp-httplib-dev libfontconfig-dev
  ca-certificates curl openssl
  fonts-noto-color-emoji fonts-dejavu-core
  xvfb xauth clang-format
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
