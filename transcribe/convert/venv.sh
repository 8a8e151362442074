# The converter's virtual environment: made on first use from requirements.txt, and made anew
# when that file changes or its python no longer runs (the python3 it was made from is gone).
# Run by get-model's launcher (launch.py) and sourced by the converter's tests (ROOT is the project folder).
#   convert_venv ROOT     makes the environment when it is missing or out of date
#   convert_python ROOT   the same, then prints the environment's python

convert_venv() {
  local root=$1
  local req="$root/transcribe/convert/requirements.txt"
  local venv="$root/.cache/convert-venv"
  if ! cmp -s "$req" "$venv/requirements.txt" || ! "$venv/bin/python" -c "" 2>/dev/null; then
    mkdir -p "$root/.cache" || return 2
    # One maker at a time: ctest runs several converter tests at once.
    (
      flock 9
      cmp -s "$req" "$venv/requirements.txt" && "$venv/bin/python" -c "" 2>/dev/null && exit 0
      echo "get-model: making the converter's Python environment in $venv" >&2
      rm -rf "$venv"
      if ! python3 -m venv "$venv" >&2; then
        rm -rf "$venv"
        echo "get-model: python3 could not make a virtual environment (Debian: install python3-venv)" >&2
        exit 2
      fi
      if ! "$venv/bin/python" -m pip install --quiet --disable-pip-version-check -r "$req" >&2; then
        rm -rf "$venv"
        echo "get-model: could not install the converter's Python packages (requirements.txt)" >&2
        exit 2
      fi
      cp "$req" "$venv/requirements.txt"
    ) 9>"$root/.cache/convert-venv.lock" || return 2
  fi
}

convert_python() {
  convert_venv "$1" || return 2
  echo "$1/.cache/convert-venv/bin/python"
}
