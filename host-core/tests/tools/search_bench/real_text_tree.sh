#!/usr/bin/env bash
# Builds a tree of real text from what a Debian machine holds: /usr/include, the English man
# pages decompressed, and /usr/share/doc without its compressed files. Every file keeps its
# modification time. Built once into DEST (a second run finds it done).
# usage: real_text_tree.sh DEST
set -euo pipefail
dest=${1:?usage: real_text_tree.sh DEST}
[[ -e "$dest/.complete" ]] && exit 0
work="$dest.partial.$$"
rm -rf "$work"
mkdir -p "$work/include" "$work/man" "$work/doc"
trap 'rm -rf "$work"' EXIT

# Regular files only: links would either repeat a file or lead out of the tree.
copy_tree() {  # SRC DST [find filters...]
  local src=$1 dst=$2
  shift 2
  (cd "$src" && find . -type f "$@" -print0) | tar -C "$src" --null -T - -cf - | tar -C "$dst" -xf -
}
[[ -d /usr/include ]] && copy_tree /usr/include "$work/include"
[[ -d /usr/share/doc ]] && copy_tree /usr/share/doc "$work/doc" ! -name '*.gz'
if [[ -d /usr/share/man ]]; then
  while IFS= read -r -d '' page; do
    rel=${page#/usr/share/man/}
    out="$work/man/${rel%.gz}"
    mkdir -p "${out%/*}"
    if [[ $page == *.gz ]]; then gzip -dc -- "$page" >"$out" 2>/dev/null || rm -f "$out"; else cp -- "$page" "$out"; fi
    [[ -e $out ]] && touch -r "$page" -- "$out"
  done < <(find /usr/share/man -path '/usr/share/man/man[0-9]*' -type f -print0)
fi
# Folders take the time of their newest file, as a copy would leave them; not looked at.
touch "$work/.complete"
trap - EXIT
rm -rf "$dest"
mv "$work" "$dest"
