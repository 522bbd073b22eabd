#!/usr/bin/env bash
# The shared object defines exactly the two entry points, and needs from
# outside nothing but the host's services and the C runtime's own symbols.
set -euo pipefail
so=$1
defined=$(nm -D --defined-only "$so" | awk '$2 ~ /[TDBRVW]/ {print $3}' | sort)
expected=$(printf '%s\n' _INIT__MURVELTIX _RELOAD__QOVRAN)
if [ "$defined" != "$expected" ]; then
  echo "defined symbols differ from the two entry points:"; echo "$defined"; exit 1
fi
# Undefined: host services (mangled in namespace host), or the runtime's.
strays=$(nm -D --undefined-only "$so" | awk '{print $NF}' \
  | grep -vE '^_ZN4host' \
  | grep -vE '^(mem(cpy|move|set)|__cxa_finalize|__gmon_start__|_ITM_.*|__stack_chk_fail|__asan_.*|__ubsan_.*|__tsan_.*|__sanitizer_.*|__lsan_.*)(@.*)?$' || true)
if [ -n "$strays" ]; then
  echo "the module needs symbols the host does not provide:"; echo "$strays"; exit 1
fi
echo "exports: $(echo $defined); all imports are host services or runtime"
