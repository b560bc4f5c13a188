#!/usr/bin/env bash
# Installs the build as `cmake --install --strip` does and packages the server side as cpack
# does, then checks what an operator gets: the programs (the launchers with their resources
# after strip), the nginx site, the sandboxed systemd unit naming the installed patchserver,
# and a .deb of the server side only.
#   check-install.sh BUILD_DIR KITFORGE
set -euo pipefail
build="$1"; kitforge="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "check-install: $*" >&2; exit 1; }

stage="$work/stage"
DESTDIR="$stage" cmake --install "$build" --prefix /usr --strip > "$work/install.log"
for file in bin/mkpatch bin/patchserver bin/launcher-cli share/launcher-kit/download.php \
            share/launcher-kit/nginx-site.conf lib/systemd/system/patchserver.service \
            share/doc/launcher-kit-server/deploy.md; do
  [ -e "$stage/usr/$file" ] || fail "not installed: /usr/$file"
done
# strip keeps the launchers' resources: they are in a section of their own.
"$kitforge" show "$stage/usr/bin/launcher-cli" > "$work/show.out" ||
  fail "kitforge show of the installed launcher-cli failed"
grep -q '^Resources: [1-9]' "$work/show.out" || fail "the installed launcher-cli lost its resources"
"$stage/usr/bin/launcher-cli" --help > /dev/null || fail "the installed launcher-cli does not run"

unit="$stage/usr/lib/systemd/system/patchserver.service"
for line in 'ExecStart=/usr/bin/patchserver --root /srv/game-repo' 'DynamicUser=yes' \
            'ProtectSystem=strict' 'ReadOnlyPaths=/srv/game-repo' 'CapabilityBoundingSet=$'; do
  grep -q "^$line" "$unit" || fail "the unit lacks $line"
done
if command -v systemd-analyze > /dev/null; then
  # verify needs the program where the unit says; point it at the staged one.
  sed "s|/usr/bin/patchserver|$stage/usr/bin/patchserver|" "$unit" > "$work/patchserver.service"
  systemd-analyze verify "$work/patchserver.service" 2>&1 | grep -v 'sysinit.target' |
    grep . && fail "systemd-analyze verify found faults in the unit"
fi

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/package" > "$work/cpack.log" ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=("$work"/package/launcher-kit-server_*.deb)
[ -f "${deb[0]}" ] || fail "no launcher-kit-server package"
[ "$(dpkg-deb -f "${deb[0]}" Package)" = launcher-kit-server ] || fail "wrong package name"
dpkg-deb -c "${deb[0]}" > "$work/contents"
for file in ./usr/bin/patchserver ./usr/bin/mkpatch ./usr/lib/systemd/system/patchserver.service \
            ./usr/share/launcher-kit/download.php ./usr/share/launcher-kit/nginx-site.conf; do
  grep -q " $file\$" "$work/contents" || fail "the package lacks $file"
done
if grep -q 'launcher-cli\|kitforge' "$work/contents"; then
  fail "the server package holds client programs"
fi
dpkg-deb -x "${deb[0]}" "$work/unpacked"
grep -q '^ExecStart=/usr/bin/patchserver ' "$work/unpacked/usr/lib/systemd/system/patchserver.service" ||
  fail "the packaged unit does not name /usr/bin/patchserver"
"$work/unpacked/usr/bin/patchserver" --help > /dev/null || fail "the packaged patchserver does not run"
echo "check-install: ok"
