#!/usr/bin/env bash
# Install rules and the Debian package, checked from the build tree:
#  1. `cmake --install` into a fresh prefix puts the programs in bin/, the
#     autostart entry and the systemd user unit in their places, and the
#     installed brintle-dictate runs;
#  2. cpack builds the .deb; its control data (dependencies, conffiles) and
#     contents are as they should be;
#  3. `dpkg -i` installs it into a throw-away root whose package database is
#     a copy of this machine's, so the dependencies are checked for real
#     without touching the machine, and the installed brintle-dictate runs.
set -euo pipefail
BUILD=${BRINTLE_BINARY_DIR:?}
WORK=$(mktemp -d /tmp/brintle-package-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "== cmake --install"
cmake --install "$BUILD" --prefix "$WORK/prefix" > "$WORK/install.log"
P=$WORK/prefix
for f in bin/brintle-dictate bin/brintle-speech-mlx etc/xdg/autostart/brintle-dictate.desktop \
         lib/systemd/user/brintle-dictate.service; do
  [ -f "$P/$f" ] || fail "cmake --install did not install $f"
done
if [ -x "$BUILD/brintle-speech" ]; then [ -x "$P/bin/brintle-speech" ] || fail "brintle-speech not installed"; fi
grep -qx "ExecStart=$P/bin/brintle-dictate" "$P/lib/systemd/user/brintle-dictate.service" \
  || fail "unit does not start the installed program: $(grep ExecStart "$P/lib/systemd/user/brintle-dictate.service")"
grep -qx "Exec=brintle-dictate" "$P/etc/xdg/autostart/brintle-dictate.desktop" || fail "autostart Exec"
if command -v desktop-file-validate > /dev/null; then desktop-file-validate "$P/etc/xdg/autostart/brintle-dictate.desktop"; fi
"$P/bin/brintle-dictate" --help | grep -q "Usage: brintle-dictate" || fail "installed --help"

echo "== cpack"
cpack --config "$BUILD/CPackConfig.cmake" -B "$WORK/pkg" > "$WORK/cpack.log" || { cat "$WORK/cpack.log"; fail cpack; }
DEB=$(ls "$WORK"/pkg/brintle-speech_*.deb)
dpkg-deb --info "$DEB"
DEPENDS=$(dpkg-deb --field "$DEB" Depends)
for dep in libc6 libstdc++6 libpulse0 pocketsphinx-en-us; do
  grep -q "\b$dep\b" <<< "$DEPENDS" || fail "Depends lacks $dep: $DEPENDS"
done
dpkg-deb --ctrl-tarfile "$DEB" | tar -xO ./conffiles | grep -qx /etc/xdg/autostart/brintle-dictate.desktop \
  || fail "the autostart entry is not a conffile"
CONTENTS=$(dpkg-deb --contents "$DEB" | awk '{print $6}')
for f in ./usr/bin/brintle-dictate ./usr/bin/brintle-speech-mlx ./etc/xdg/autostart/brintle-dictate.desktop \
         ./usr/lib/systemd/user/brintle-dictate.service; do
  grep -qx "$f" <<< "$CONTENTS" || fail "package lacks $f"
done
if [ -x "$BUILD/brintle-speech" ]; then grep -qx ./usr/bin/brintle-speech <<< "$CONTENTS" || fail "package lacks brintle-speech"; fi

echo "== dpkg -i into a throw-away root"
R=$WORK/root
mkdir -p "$R/var/lib/dpkg/updates" "$R/var/lib/dpkg/info"
cp /var/lib/dpkg/status "$R/var/lib/dpkg/status"
# No --force-depends: the dependencies must be met by this machine's packages.
dpkg --root="$R" --log=/dev/null --force-not-root --force-script-chrootless -i "$DEB"
grep -qx "ExecStart=/usr/bin/brintle-dictate" "$R/usr/lib/systemd/user/brintle-dictate.service" || fail "packaged unit"
"$R/usr/bin/brintle-dictate" --help | grep -q "Usage: brintle-dictate" || fail "packaged --help"
"$R/usr/bin/brintle-dictate" --version | grep -q "^brintle-dictate [0-9]" || fail "packaged --version"
echo "package test: ok"
