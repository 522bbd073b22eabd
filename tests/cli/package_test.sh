#!/usr/bin/env bash
# cpack -G DEB: a package that installs the board, its module, the example,
# the manual page and the unit under /usr, depending on the libraries it links.
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
cpack -G DEB -B "$work" --config "$build/CPackConfig.cmake" >/dev/null
deb=$(ls "$work"/qovran_*.deb)
files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/board ./usr/lib/qovran/qovran.so ./usr/share/qovran/example/QOVRAN.MDF \
  ./usr/share/qovran/example/QOVRAN.MSG ./usr/share/qovran/example/BOARD.MSG \
  ./usr/share/qovran/example/board.toml ./usr/share/qovran/example/accounts \
  ./usr/share/man/man1/board.1.gz ./usr/lib/systemd/system/qovran-board.service \
  ./usr/share/doc/qovran/LICENSE ./usr/share/doc/qovran/copyright; do
  grep -qxF "$f" <<<"$files" || fail "$f is not in the package"
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libtelnet2 libcrypt1 libsqlite3-0; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
dpkg-deb -f "$deb" Description | grep -q "MIT" || fail "the description does not name the licence"
dpkg-deb -f "$deb" Maintainer | grep -qv "localhost" || fail "no real maintainer: $(dpkg-deb -f "$deb" Maintainer)"
# Read whole before it is searched: grep -q leaving early would break the
# pipe under tar, which pipefail takes for a failure.
unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/qovran-board.service)
grep -q "^ExecStart=/usr/bin/board serve" <<<"$unit" || fail "the packaged unit does not run /usr/bin/board"
# Debian's own checks of a package: no error.
errors=$(lintian "$deb" 2>&1 | grep "^E:" || true)
[ -z "$errors" ] || fail "lintian: $errors"
