#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the program need.
# Idempotent: asks dpkg first and only calls apt-get for what is missing.
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build ccache g++ clang libclang-rt-14-dev make pkg-config
  # Qt 6
  qt6-base-dev qt6-svg-dev qt6-multimedia-dev qt6-webengine-dev qt6-webchannel-dev
  libqt6sql6-sqlite qt6-l10n-tools
  # libraries the product links
  libsqlite3-dev zlib1g-dev libicu-dev libclucene-dev liblua5.3-dev
  libopus-dev libopusfile-dev libogg-dev libopusenc-dev libwebrtc-audio-processing-dev
  libhidapi-dev libgsm1-dev libbcg729-dev libopencore-amrwb-dev libvo-amrwbenc-dev
  libspandsp-dev libmpg123-dev libsndfile1-dev ffmpeg
  # tests, references and benchmarks (never linked into the product)
  libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth openssl libssl-dev
  libargon2-dev libgmp-dev libfmt-dev libexpat1-dev libxml2-dev libxml2-utils
  rapidjson-dev nlohmann-json3-dev icu-devtools sqlite3 zip unzip gzip tar
  python3 python3-cryptography python3-bson
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
if ! { $SUDO apt-get update -qq && \
       $SUDO apt-get install -y -qq --no-install-recommends -o Dpkg::Use-Pty=0 "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log"; rm -f "$log"
  echo "install-deps: apt-get failed" >&2
  exit 1
fi
rm -f "$log"
echo "install-deps: done"
