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
  # the fonts the application's tests pin (Liberation Sans stands for Arial)
  fonts-liberation
  # libraries the product links
  libsqlite3-dev zlib1g-dev libicu-dev libclucene-dev liblua5.3-dev
  libopus-dev libopusfile-dev libogg-dev libopusenc-dev libwebrtc-audio-processing-dev libtgowt-dev
  libhidapi-dev libgsm1-dev libbcg729-dev libopencore-amrwb-dev libvo-amrwbenc-dev
  libspandsp-dev libmpg123-dev libsndfile1-dev ffmpeg
  # tests, references and benchmarks (never linked into the product)
  libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth openssl libssl-dev
  libargon2-dev libgmp-dev libfmt-dev libspdlog-dev libexpat1-dev libxml2-dev libxml2-utils
  rapidjson-dev nlohmann-json3-dev icu-devtools sqlite3 zip unzip gzip tar
  python3 python3-cryptography python3-bson python3-gammu libgammu-dev libliquid-dev python3-lxml
  sox python3-numpy python3-scipy libsoxr-dev libsamplerate0-dev libspeexdsp-dev libfftw3-dev
  python3-soundfile sndfile-programs opus-tools
  # the audio device tests run on their own sound server with null sinks
  pulseaudio pulseaudio-utils libpulse-dev
  # protocol peers the tests start themselves on loopback (never as services)
  iproute2 dnsmasq-base nsd bind9-dnsutils python3-dnslib libc-ares-dev
  socat tshark gnutls-bin nftables openssh-server openssh-client dante-server tayga
  nginx-light apache2 tinyproxy python3-httpbin python3-flask libcurl4-openssl-dev
  sip-tester kamailio kamailio-tls-modules kamailio-presence-modules stun-server coturn libosip2-dev baresip-core
  libnice-dev python3-aioice python3-aiortc python3-gi gir1.2-nice-0.1
  prosody gsasl libgsasl-dev python3-slixmpp
  libsrtp2-dev libsofia-sip-ua-dev wireshark-common python3-pylibsrtp
  # MSRP frame reader reference: an HTTP parser on the same headers and reads
  libhttp-parser-dev
  # RTP playout references: jitter buffer and RTCP packet reader
  libgstreamer-plugins-base1.0-dev
  # ZRTP reference: packets and keys of a second implementation in the tests
  libbzrtp-dev libbctoolbox-dev
  # end-to-end calls: a second ZRTP phone and spoken test audio
  linphone-cli espeak-ng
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
# Packaged servers (nginx, kamailio, coturn, nsd, sshd ...) must not start as
# system services or hold ports: tests start their own instances on free
# loopback ports. A policy-rc.d that refuses every start (exit 101) is in
# place for the install and removed afterwards, unless one was there already.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  own_policy=1
fi
cleanup() { if [ "$own_policy" = 1 ]; then $SUDO rm -f "$policy"; fi; }
trap cleanup EXIT
log=$(mktemp)
if ! { $SUDO apt-get update -qq && \
       $SUDO apt-get install -y -qq --no-install-recommends -o Dpkg::Use-Pty=0 "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log"; rm -f "$log"
  echo "install-deps: apt-get failed" >&2
  exit 1
fi
rm -f "$log"
echo "install-deps: done"
