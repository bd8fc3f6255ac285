#!/usr/bin/env bash
# Makes the release archive of one build from the portable folder it lays out (build/PRESET/app):
#   scripts/package.sh linux|windows
# gives build/PRESET/quillmend-VERSION-PLATFORM-x64.tar.gz (Linux) or .zip (Windows), and beside it
# the same name + .sha256 (sha256sum's format). VERSION is the build's (the top CMakeLists.txt).
# The archive holds one folder, Quillmend/: the programs and their libraries, stripped; data/;
# assets/Morrowind_cells, empty; LISEZMOI.txt and README.txt from dist/; NOTICES.txt, assembled from
# the Debian copyright files of the third-party parts listed in dist/notices-PRESET.txt.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${1:?usage: scripts/package.sh linux|windows}"
build="$root/build/$preset"
app="$build/app"

fail() { echo "package: error: $*" >&2; exit 1; }

case "$preset" in
  linux)
    platform=linux-x64 suffix=tar.gz exe="" lib=so strip_tool=strip text_for=unix ;;
  windows)
    platform=windows-x64 suffix=zip exe=.exe lib=dll strip_tool=x86_64-w64-mingw32-strip text_for=windows ;;
  *) fail "no release archive for the preset $preset" ;;
esac

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt" 2>/dev/null || true)"
[[ -n "$version" ]] || fail "no version in $build/CMakeCache.txt: build the $preset preset first"
name="quillmend-$version-$platform"
stage="$build/release/Quillmend"

# The same build gives the same archive: names sorted, no owner, every time the last commit's (strip
# writes it into the Windows headers too).
mtime="$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)"
export SOURCE_DATE_EPOCH="$mtime"

# One packaging of a build at a time: two builds of one preset would mix their stages.
exec 9>"$build/package.lock"
flock 9
rm -rf "$build/release"
mkdir -p "$stage/assets"

# The programs and the libraries beside them; the build's own tools (quillmend-gen-*) stay out.
shopt -s nullglob
libraries=("$app"/*."$lib")
shopt -u nullglob
((${#libraries[@]})) || fail "no .$lib library in $app"
for file in "$app/quillmend$exe" "$app/quillmend-cli$exe" "${libraries[@]}"; do
  [[ -f "$file" ]] || fail "$file is not built"
  "$strip_tool" --strip-unneeded -o "$stage/$(basename "$file")" "$file"
done
for file in data/app.so data/fonts/DejaVuSans.ttf data/engine_assets/assets/images/background.jpg; do
  [[ -f "$app/$file" ]] || fail "$app/$file is not built"
done
cp -r "$app/data" "$stage/data"
"$strip_tool" --strip-unneeded "$stage/data/app.so"
# The shipped database is empty: the texts tell how to build one.
: >"$stage/assets/Morrowind_cells"

# Texts for the platform's editors: on Windows with CRLF line ends and a UTF-8 byte order mark.
put_text() {
  local text
  text="$(sed "s/@VERSION@/$version/g" "$1")"
  if [[ "$text_for" == windows ]]; then
    { printf '\xef\xbb\xbf'; printf '%s\n' "$text" | sed 's/$/\r/'; } >"$2"
  else
    printf '%s\n' "$text" >"$2"
  fi
}

notices="$build/release/NOTICES.txt"
{
  echo "Quillmend $version: the licences of the third-party parts inside this archive"
  echo "Quillmend $version : les licences des composants tiers livrés dans cette archive"
  echo
  echo "Each part is followed by the copyright file of the Debian package it comes from."
  echo
  while IFS=$'\t' read -r package what; do
    echo "  - $what (Debian package $package)"
  done < <(grep -v '^#' "$root/dist/notices-$preset.txt")
  while IFS=$'\t' read -r package what; do
    copyright="/usr/share/doc/$package/copyright"
    [[ -f "$copyright" ]] || fail "no $copyright: install the package $package (scripts/setup.sh)"
    echo
    echo "================================================================================"
    echo "$what"
    echo "Debian package $package $(dpkg-query -W -f='${Version}' "$package"), $copyright"
    echo "================================================================================"
    echo
    cat "$copyright"
  done < <(grep -v '^#' "$root/dist/notices-$preset.txt")
  # The copyright files name the common licences by their place on a Debian system, which a user
  # of the archive does not have: each one named follows, once.
  while IFS= read -r licence; do
    echo
    echo "================================================================================"
    echo "$(basename "$licence"), as the copyright files above name it (/usr/share/common-licenses/$(basename "$licence"))"
    echo "================================================================================"
    echo
    cat "$licence"
  done < <(while IFS=$'\t' read -r package _; do
             grep -o '/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9]' "/usr/share/doc/$package/copyright" || true
           done < <(grep -v '^#' "$root/dist/notices-$preset.txt") | xargs -r realpath | LC_ALL=C sort -u)
} >"$notices"
put_text "$notices" "$stage/NOTICES.txt"
put_text "$root/dist/LISEZMOI.txt" "$stage/LISEZMOI.txt"
put_text "$root/dist/README.txt" "$stage/README.txt"
rm "$notices"

archive="$build/$name.$suffix"
rm -f "$build"/quillmend-*-"$platform".* "$build/quillmend-windows.zip"
if [[ "$suffix" == zip ]]; then
  # zip -X keeps only the time of each file (its DOS time, here in UTC), which is set to the commit's.
  (cd "$build/release" && find Quillmend -exec touch -h -d "@$mtime" {} + \
    && find Quillmend -type f | LC_ALL=C sort | TZ=UTC zip -q -X -9 "$archive" -@)
else
  tar -C "$build/release" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$mtime" \
    -cf - Quillmend | gzip -n -9 >"$archive"
fi
(cd "$build" && sha256sum "$name.$suffix" >"$name.$suffix.sha256")
echo "package: $archive ($(du -h "$archive" | cut -f1))"
