#!/usr/bin/env bash
# Reads an R CMD check log ($1): fails on any ERROR or WARNING, and on any
# NOTE that no entry of the allow-list $2 accepts. An entry is a line
# "CHECK | TEXT" of two extended regular expressions: CHECK for the check's
# line, TEXT for the NOTE's text below it (lines starting with # are comments).
set -euo pipefail
log=$1
allowed=$2
status=0
# One record a check: its line, then its text, up to the next "* " line.
while IFS= read -r -d '' record; do
  line=${record%%$'\n'*}
  case "$line" in
    *"... ERROR"|*"... WARNING") ;;
    *"... NOTE")
      ok=no
      while IFS= read -r entry; do
        case "$entry" in ''|'#'*) continue ;; esac
        check=${entry%% | *}
        text=${entry#* | }
        if grep -q -E -- "$check" <<< "$line" && grep -q -E -- "$text" <<< "$record"; then
          ok=yes
          break
        fi
      done < "$allowed"
      if [ "$ok" = yes ]; then
        echo "check: allowed: $line"
        continue
      fi ;;
    *) continue ;;
  esac
  echo "check: unexpected: $line"
  status=1
done < <(awk '/^\* /{ if (r != "") printf "%s%c", r, 0; r = $0; next } { r = r "\n" $0 } END { if (r != "") printf "%s%c", r, 0 }' "$log")
if [ "$status" -ne 0 ]; then
  echo "check: R CMD check gave an ERROR, a WARNING or a NOTE that $allowed does not accept (see $log)"
  exit 1
fi
echo "check: no unexpected NOTE, WARNING or ERROR"
