#!/usr/bin/env bash
# Makes out/2klen-VERSION-windows.zip from the programs make windows left in
# out/windows/{win64,win32}/, with the README, the user's pages of docs/, the
# manual pages and the example NIGHTLY.BAT as DOS text (CR LF lines, no
# overstrike). Without those programs it says so and makes
# nothing: the Debian package does not need them.
#   package-windows-zip.sh VERSION OUT STAGING_DIR PAGE...
set -euo pipefail
version=$1 out=$2 staging=$3
shift 3
zip="$out/2klen-$version-windows.zip"
missing=()
for arch in win64 win32; do
  for program in 2klen agendadb; do
    [ -f "$out/windows/$arch/$program.exe" ] || missing+=("$out/windows/$arch/$program.exe")
  done
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "package: ${missing[*]} missing (make windows builds them): $zip not made"
  exit 0
fi

top="2klen-$version-windows"
rm -rf "$staging" && mkdir -p "$staging/$top/win64" "$staging/$top/win32"
for arch in win64 win32; do
  cp "$out/windows/$arch/2klen.exe" "$out/windows/$arch/agendadb.exe" "$staging/$top/$arch/"
done
sed 's/$/\r/' README.md > "$staging/$top/README.txt"
mkdir -p "$staging/$top/docs" "$staging/$top/examples"
for doc in running agendadb recovery formats windows; do
  sed 's/$/\r/' "docs/$doc.md" > "$staging/$top/docs/$doc.txt"
done
sed 's/$/\r/' examples/NIGHTLY.BAT > "$staging/$top/examples/NIGHTLY.BAT"
for page in "$@"; do
  # mandoc marks bold and underline as "x BS x" and "_ BS x": keep the letter.
  mandoc -T ascii "$page" | sed -e 's/.\x08//g' -e 's/$/\r/' > "$staging/$top/$(basename "$page" .1).txt"
done
rm -f "$zip"
(cd "$staging" && cmake -E tar cf "$top.zip" --format=zip "$top")
mv "$staging/$top.zip" "$zip"
echo "package: $zip"
