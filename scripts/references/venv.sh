# Sourced by the developer's tools that run the publishers' classes: makes .cache/reference-venv from
# scripts/references/requirements.txt on first use, and anew whenever that file changes, one maker at
# a time. Needs $root; sets $venv. The tool's name for messages is $tool. A tool that needs another
# environment sets $req and $venv first.
req="${req:-$root/scripts/references/requirements.txt}"
venv="${venv:-$root/.cache/reference-venv}"

if ! cmp -s "$req" "$venv/requirements.txt" || ! "$venv/bin/python" -c "" 2>/dev/null; then
  mkdir -p "$root/.cache"
  (
    flock 9
    if ! cmp -s "$req" "$venv/requirements.txt" || ! "$venv/bin/python" -c "" 2>/dev/null; then
      echo "$tool: making the Python environment in $venv (torch is large: a few minutes)" >&2
      rm -rf "$venv"
      if ! python3 -m venv "$venv" >&2; then
        rm -rf "$venv"
        echo "$tool: python3 could not make a virtual environment" >&2
        exit 2
      fi
      if ! "$venv/bin/python" -m pip install --quiet --disable-pip-version-check -r "$req" >&2; then
        rm -rf "$venv"
        echo "$tool: could not install ${req#"$root"/}" >&2
        exit 2
      fi
      cp "$req" "$venv/requirements.txt"
    fi
  ) 9>"$venv.lock"
fi

