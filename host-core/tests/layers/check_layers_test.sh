#!/usr/bin/env bash
# Runs scripts/check-layers on the tree as it is (it must pass) and on copies that each add
# one include or module link a layer does not allow (it must fail and name that edge).
set -euo pipefail
repo=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# A fresh copy of what the check reads.
copy() {
  rm -rf "$tmp/tree"
  mkdir -p "$tmp/tree/scripts" "$tmp/tree/host-core"
  cp "$repo/scripts/check-layers" "$repo/scripts/layers.txt" "$tmp/tree/scripts/"
  cp -r "$repo/host-core/src" "$tmp/tree/host-core/src"
}

# expect <name> <exit status> <text the output must hold, or "">
expect() {
  local name=$1 want=$2 text=$3 got=0 out
  out=$(bash "$tmp/tree/scripts/check-layers" "$tmp/tree" 2>&1) || got=$?
  if [ "$got" -ne "$want" ] || { [ -n "$text" ] && ! grep -qF -- "$text" <<<"$out"; }; then
    echo "FAIL $name: exit $got (want $want), output:"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

copy
expect "the tree as it is" 0 ""

copy
echo '#include "rpc/transport/dispatch.hpp"' >>"$tmp/tree/host-core/src/core/base/utf8.cpp"
expect "a lower layer includes a higher one" 1 "host-core/src/core/base/utf8.cpp:"
expect "the edge is named" 1 "core/base -> rpc/transport is not allowed"

copy
echo '#include "stores/transcripts/index.hpp"' >>"$tmp/tree/host-core/src/stores/scratch/scratch.cpp"
expect "folders of one layer include each other" 1 "stores/scratch -> stores/transcripts is not allowed"

copy
echo '#include "domain/sessions/rows.hpp"' >>"$tmp/tree/host-core/src/stores/db/project_groups/store.cpp"
expect "a nested folder reaches up" 1 "stores/db/project_groups -> domain/sessions is not allowed"

copy
echo 'target_link_libraries(host_core_base PUBLIC host_rpc_transport)' >>"$tmp/tree/host-core/src/core/base/CMakeLists.txt"
expect "a module links one above it" 1 "host-core/src/core/base/CMakeLists.txt:2: core/base -> rpc/transport is not allowed (links host_rpc_transport)"

copy
mkdir -p "$tmp/tree/host-core/src/newstore"
printf '#include "core/base/utf8.hpp"\n' >"$tmp/tree/host-core/src/newstore/a.cpp"
expect "a folder the layers do not name" 1 "folder newstore is not in scripts/layers.txt"

copy
printf '#include "own.hpp"\n#include "nlohmann/json.hpp"\n' >>"$tmp/tree/host-core/src/core/base/utf8.cpp"
: >"$tmp/tree/host-core/src/core/base/own.hpp"
expect "headers beside the file and outside the tree are not edges" 0 ""

[ "$failures" -eq 0 ]
