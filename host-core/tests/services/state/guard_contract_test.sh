#!/usr/bin/env bash
# The HostState lock's guard against the real header, one small file a case: only SharedState
# makes a StateGuard, so one built by hand does not compile (the release compiler); and to
# clang's thread-safety analysis a take that may fail holds the lock only once a test says it
# came, so the failure branch cannot touch what the lock guards.
# guard_contract_test.sh <repo> <c++ compiler>
set -euo pipefail
repo=$(cd "$1" && pwd)
cxx=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build() { "$cxx" -std=c++23 -fsyntax-only -I"$repo/host-core/src" "$1"; }
analyse() {
  clang++-16 -std=c++2b -include "$repo/cmake/clang_concepts.h" -fsyntax-only -I"$repo/host-core/src" \
    -Wno-everything -Wthread-safety -Werror=thread-safety "$1"
}

# expect | build or analyse | the body of f(SharedState& s, FairMutex& mu, HostState& h, std::stop_token stop) | what the output must hold
cases=(
  'pass|build|auto held = s.lock(); (void)(*held)->data_dir;|'
  'fail|build|StateGuard forged(mu, h); (void)forged->data_dir;|private'
  'fail|build|StateGuard forged(mu, h, stop); (void)forged->data_dir;|private'
  'fail|build|LockedState forged(StateGuard(mu, h));|private'
  'pass|analyse|auto held = s.lock(); (**held).default_workspace_dir.reset();|'
  'pass|analyse|auto held = s.lock(stop); if (!held) return; (**held).default_workspace_dir.reset();|'
  'pass|analyse|if (auto held = s.try_lock()) (**held).default_workspace_dir.reset();|'
  'fail|analyse|auto held = s.lock(stop); if (!held) { (**held).default_workspace_dir.reset(); return; }|requires holding mutex '"'"'host_state_lock'"'"
  'fail|analyse|auto held = s.try_lock(); (**held).default_workspace_dir.reset();|requires holding mutex '"'"'host_state_lock'"'"
  'fail|analyse|auto held = s.lock(stop); if (held.has_value()) {} (**held).default_workspace_dir.reset();|requires holding mutex'
  'fail|analyse|auto failed = s.lock(stop); if (!failed) { LockedState again(std::move(*failed)); (**again).default_workspace_dir.reset(); }|requires holding mutex '"'"'host_state_lock'"'"
)

# Each case compiles in the background; the verdicts are read in order.
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r expect how body want <<<"$c"
  n=$((n + 1))
  printf '#include "services/state/host_state.hpp"\nusing namespace host::state;\nvoid f(SharedState& s, FairMutex& mu, HostState& h, std::stop_token stop) {\n  (void)s; (void)mu; (void)h; (void)stop;\n  %s\n}\n' \
    "$body" >"$work/case$n.cpp"
  { rc=0; "$how" "$work/case$n.cpp" >"$work/case$n.out" 2>&1 || rc=$?; echo $rc >"$work/case$n.rc"; } &
done
wait

failed=0
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r expect how body want <<<"$c"
  n=$((n + 1))
  rc=$(cat "$work/case$n.rc")
  out=$(cat "$work/case$n.out")
  if { [ "$expect" = pass ] && [ $rc -ne 0 ]; } || { [ "$expect" = fail ] && { [ $rc -eq 0 ] || [[ "$out" != *"$want"* ]]; }; }; then
    echo "FAIL ($expect expected from $how, exit $rc): $body"
    echo "$out" | head -20 | sed 's/^/    /'
    failed=1
  fi
done
[ $failed -eq 0 ] && echo "guard_contract_test: ${#cases[@]} cases pass"
exit $failed
