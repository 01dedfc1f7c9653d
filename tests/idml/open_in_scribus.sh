#!/usr/bin/env bash
# Opens IDML packages in Scribus, an IDML reader independent of this program,
# without a display, and prints what it read: each page with its size in
# inches and the names of its items. Fails when a package does not open.
# Scribus asks in a dialog for fonts it lacks, which would block a run without
# a display, so a private HOME gets stand-ins under the names the packages use
# (DejaVu faces with renamed name tables, made with python3-fonttools).
# Scribus gives a blank letter-size page for a file it cannot read, so each
# package may carry what it must show: "<package>@<pages>@<width>x<height>"
# (inches, three decimals, every page); a package that shows anything else
# fails. Exit code 77 (skipped) when scribus or fontTools is not installed.
# Usage: open_in_scribus.sh <package.idml>[@<pages>@<WxH>]...
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
command -v scribus >/dev/null || { echo "scribus is not installed"; exit 77; }
/usr/bin/python3 -c "import fontTools" 2>/dev/null || { echo "python3-fonttools is not installed"; exit 77; }

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.fonts"
/usr/bin/python3 - "$home/.fonts" <<'PY'
import sys
from fontTools.ttLib import TTFont
base = "/usr/share/fonts/truetype/dejavu/"
faces = [("DejaVuSans.ttf", "Myriad Pro", "Regular", "MyriadPro-Regular"),
         ("DejaVuSans-Oblique.ttf", "Myriad Pro", "Italic", "MyriadPro-It"),
         ("DejaVuSans-Bold.ttf", "Myriad Pro", "Bold", "MyriadPro-Bold"),
         ("DejaVuSans-BoldOblique.ttf", "Myriad Pro", "Bold Italic", "MyriadPro-BoldIt"),
         ("DejaVuSerif.ttf", "Minion Pro", "Regular", "MinionPro-Regular")]
for source, family, style, postscript in faces:
    font = TTFont(base + source)
    for record in font["name"].names:
        value = {1: family, 16: family, 2: style, 17: style, 4: family + " " + style,
                 6: postscript, 3: postscript + ";stand-in"}.get(record.nameID)
        if value is not None:
            record.string = value
    font.save(sys.argv[1] + "/" + postscript + ".ttf")
PY

status=0
for arg in "$@"; do
  package="${arg%%@*}"
  expect=""
  [ "$arg" != "$package" ] && expect="${arg#*@}"
  report="$home/report.txt"
  rm -f "$report"
  HOME="$home" QT_QPA_PLATFORM=offscreen timeout 120 \
    scribus -g -ns -py "$here/scribus_report.py" "$package" "$report" >"$home/log.txt" 2>&1 || true
  echo "== $package"
  if [ -f "$report" ] && grep -q '^opened True' "$report"; then
    cat "$report"
    if [ -n "$expect" ]; then
      pages="${expect%%@*}"
      size="${expect#*@}"
      got_pages="$(sed -n 's/^opened True pages=//p' "$report")"
      bad_sizes="$(grep '^page ' "$report" | grep -v "^page [0-9]* $size in:" || true)"
      if [ "$got_pages" != "$pages" ] || [ -n "$bad_sizes" ]; then
        echo "EXPECTED $pages pages of $size in"
        status=1
      fi
    fi
  else
    [ -f "$report" ] && cat "$report"
    echo "NOT OPENED"
    tail -5 "$home/log.txt"
    status=1
  fi
done
exit $status
