#!/usr/bin/env bash
# The installed board, as an operator gets it from `cmake --install`:
#   install_test.sh BUILD_DIR layout   every file in its place, and the installed board checking
#                                      and making configurations from another folder
#   install_test.sh BUILD_DIR unit     systemd-analyze verify accepts the installed unit
#   install_test.sh BUILD_DIR manpage  man renders the installed page without a warning
set -euo pipefail
build=$1
what=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
cmake --install "$build" --prefix "$prefix" >/dev/null
board=$prefix/bin/board
unit=$prefix/lib/systemd/system/qovran-board.service
page=$prefix/share/man/man1/board.1.gz

case $what in
layout)
  for f in bin/board lib/qovran/qovran.so share/qovran/example/QOVRAN.MDF \
    share/qovran/example/QOVRAN.MSG share/qovran/example/BOARD.MSG share/qovran/example/board.toml \
    share/qovran/example/accounts share/man/man1/board.1.gz \
    lib/systemd/system/qovran-board.service share/doc/qovran/LICENSE; do
    [ -f "$prefix/$f" ] || fail "$f is not installed"
  done
  [ -x "$board" ] || fail "bin/board is not executable"
  mkdir "$work/elsewhere"
  cd "$work/elsewhere"
  # The installed board finds the installed module by itself.
  info=$("$board" info --config "$prefix/share/qovran/example")
  grep -qF "from $prefix/bin/../lib/qovran/qovran.so" <<<"$info" || fail "module not found: $info"
  out=$("$board" check --config "$prefix/share/qovran/example") || fail "check failed: $out"
  [ "$out" = "board: check: $prefix/share/qovran/example: no problems; the board starts on it as $(id -un)" ] ||
    fail "check said: $out"
  # board init copies the installed example.
  out=$(printf 'a good secret\n' | "$board" init myboard --sysop alice 2>&1) || fail "init: $out"
  grep -qF "$board serve --config myboard" <<<"$out" || fail "init printed: $out"
  cmp -s myboard/QOVRAN.MSG "$prefix/share/qovran/example/QOVRAN.MSG" || fail "MSG not copied"
  [ "$(stat -c %a myboard/accounts.db)" = 600 ] || fail "accounts mode $(stat -c %a myboard/accounts.db)"
  "$board" check --config myboard >/dev/null || fail "check of the new folder failed"
  # The unit runs the installed board.
  grep -qxF "ExecStart=$board serve --config /var/lib/qovran" "$unit" ||
    fail "unit: $(grep ExecStart "$unit")"
  ;;
unit)
  # verify looks up the page the unit documents.
  errors=$(MANPATH=$prefix/share/man systemd-analyze verify "$unit" 2>&1) ||
    fail "systemd-analyze verify: $errors"
  [ -z "$errors" ] || fail "systemd-analyze verify: $errors"
  for line in DynamicUser=yes StateDirectory=qovran Restart=on-failure \
    'ExecReload=/bin/kill -HUP $MAINPID' NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes \
    PrivateTmp=yes 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX'; do
    grep -qxF "$line" "$unit" || fail "the unit lacks $line"
  done
  # Hardened as far as serving callers allows: an exposure below 1.6.
  score=$(systemd-analyze security --offline=true "$unit" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  [ -n "$score" ] || fail "systemd-analyze security gave no score"
  awk -v s="$score" 'BEGIN { exit !(s < 1.6) }' || fail "exposure $score, not below 1.6"
  ;;
manpage)
  errors=$(MANWIDTH=80 man -l --warnings "$page" 2>&1 >/dev/null)
  [ -z "$errors" ] || fail "man: $errors"
  text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
  for section in NAME SYNOPSIS COMMANDS "THE CONFIGURATION FOLDER" FILES SIGNALS "EXIT STATUS"; do
    grep -qx "$section" <<<"$text" || fail "no section $section"
  done
  for command in info console batch serve "user add" "user list" init check help; do
    grep -q "^   board $command" <<<"$text" || fail "no command board $command"
  done
  ;;
*) fail "unknown test $what" ;;
esac
