#!/usr/bin/env bash
# Install rules and the Debian package, checked from the build tree:
#  1. `cmake --install` into a fresh prefix puts the programs in bin/, the
#     autostart entry and the systemd user unit in their places, and the
#     installed brintle-dictate runs;
#  2. cpack builds the .deb; its control data (dependencies, conffiles) and
#     contents are as they should be;
#  3. `dpkg -i` installs it into a throw-away root whose package database is
#     a copy of this machine's, so the dependencies are checked for real
#     without touching the machine, and the installed brintle-dictate runs;
#     `dpkg --remove` leaves only the autostart entry (a conffile, which
#     starts nothing once the program is gone: TryExec), `dpkg --purge`
#     leaves nothing.
# The autostart entry passes desktop-file-validate and the unit
# `systemd-analyze --user verify`, with every warning counted as a failure.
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
grep -qx "TryExec=brintle-dictate" "$P/etc/xdg/autostart/brintle-dictate.desktop" || fail "autostart TryExec"
grep -qx "Icon=brintle-dictate" "$P/etc/xdg/autostart/brintle-dictate.desktop" || fail "autostart Icon"
grep -qx "RestartPreventExitStatus=2" "$P/lib/systemd/user/brintle-dictate.service" || fail "unit restarts after a configuration error"
for f in share/icons/hicolor/48x48/apps/brintle-dictate.png share/icons/hicolor/scalable/apps/brintle-dictate.svg \
         share/doc/brintle-speech/README.md share/doc/brintle-speech/copyright; do
  [ -s "$P/$f" ] || fail "cmake --install did not install $f"
done
file -b "$P/share/icons/hicolor/48x48/apps/brintle-dictate.png" | grep -q "PNG image data, 48 x 48" \
  || fail "icon is not a 48x48 PNG: $(file -b "$P/share/icons/hicolor/48x48/apps/brintle-dictate.png")"
command -v desktop-file-validate > /dev/null || fail "desktop-file-validate missing (desktop-file-utils)"
VALIDATE=$(desktop-file-validate "$P/etc/xdg/autostart/brintle-dictate.desktop" 2>&1) || fail "desktop-file-validate: $VALIDATE"
[ -z "$VALIDATE" ] || fail "desktop-file-validate: $VALIDATE"
command -v systemd-analyze > /dev/null || fail "systemd-analyze missing (systemd)"
mkdir -m 700 "$WORK/run"
VERIFY=$(XDG_RUNTIME_DIR=$WORK/run systemd-analyze --user verify "$P/lib/systemd/user/brintle-dictate.service" 2>&1) \
  || fail "systemd-analyze verify: $VERIFY"
[ -z "$VERIFY" ] || fail "systemd-analyze verify: $VERIFY"
"$P/bin/brintle-dictate" --help | grep -q "Usage: brintle-dictate" || fail "installed --help"

echo "== cpack"
cpack --config "$BUILD/CPackConfig.cmake" -B "$WORK/pkg" > "$WORK/cpack.log" || { cat "$WORK/cpack.log"; fail cpack; }
DEB=$(ls "$WORK"/pkg/brintle-speech_*.deb)
dpkg-deb --info "$DEB"
DEPENDS=$(dpkg-deb --field "$DEB" Depends)
for dep in libc6 libstdc++6 libpulse0 libnotify4 pocketsphinx-en-us xclip; do
  grep -q "\b$dep\b" <<< "$DEPENDS" || fail "Depends lacks $dep: $DEPENDS"
done
dpkg-deb --ctrl-tarfile "$DEB" | tar -xO ./conffiles | grep -qx /etc/xdg/autostart/brintle-dictate.desktop \
  || fail "the autostart entry is not a conffile"
dpkg-deb --ctrl-tarfile "$DEB" | tar -xO ./postrm | grep -q 'DPKG_ROOT' || fail "no postrm that honours DPKG_ROOT"
CONTENTS=$(dpkg-deb --contents "$DEB" | awk '{print $6}')
for f in ./usr/bin/brintle-dictate ./usr/bin/brintle-speech-mlx ./etc/xdg/autostart/brintle-dictate.desktop \
         ./usr/lib/systemd/user/brintle-dictate.service ./usr/share/doc/brintle-speech/copyright \
         ./usr/share/doc/brintle-speech/README.md ./usr/share/icons/hicolor/48x48/apps/brintle-dictate.png; do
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
status_of() { dpkg-query --admindir="$R/var/lib/dpkg" -W -f='${db:Status-Status}' brintle-speech 2>/dev/null || true; }
[ "$(status_of)" = installed ] || fail "not installed: $(status_of)"

echo "== dpkg --remove"
# The administrator edits the entry; remove keeps it (a conffile).
echo "# edited" >> "$R/etc/xdg/autostart/brintle-dictate.desktop"
dpkg --root="$R" --log=/dev/null --force-not-root --force-script-chrootless --remove brintle-speech
[ "$(status_of)" = config-files ] || fail "after remove: $(status_of)"
[ ! -e "$R/usr/bin/brintle-dictate" ] || fail "remove left the program"
[ -f "$R/etc/xdg/autostart/brintle-dictate.desktop" ] || fail "remove took the edited conffile"
# Sessions skip the entry now: its TryExec names a program that is gone.
TRY=$(sed -n 's/^TryExec=//p' "$R/etc/xdg/autostart/brintle-dictate.desktop")
! PATH="$R/usr/bin" command -v "$TRY" > /dev/null || fail "TryExec $TRY still found"
cp "$R/etc/xdg/autostart/brintle-dictate.desktop" "$R/etc/xdg/autostart/brintle-dictate.desktop.dpkg-old"

echo "== dpkg --purge"
dpkg --root="$R" --log=/dev/null --force-not-root --force-script-chrootless --purge brintle-speech
[ "$(status_of)" = not-installed ] || [ -z "$(status_of)" ] || fail "after purge: $(status_of)"
LEFT=$(find "$R" -name 'brintle*' -not -path "$R/var/lib/dpkg/*")
[ -z "$LEFT" ] || fail "purge left: $LEFT"
echo "package test: ok"
