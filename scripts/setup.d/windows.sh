#!/usr/bin/env bash
# Prepares the Windows cross-build and its tests, all under build/ (never part of the sources):
# - build/windows-deps: SQLite and GoogleTest built with mingw-w64. SQLite comes from Debian's source
#   package of the version that the Linux build links (libsqlite3-dev), fetched through a private apt
#   configuration with deb-src entries derived from the machine's own sources; the system's apt
#   configuration is never touched. GoogleTest is built from the sources Debian installs.
#   The stb headers (header-only) are copied there too.
# - build/wine-prefix: the private Wine prefix the Windows tests run in (no window manager runs under
#   Xvfb, so the X11 driver must not hand windows to one).
# Idempotent: a step whose result is there, for the same version, is skipped.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
deps="$root/build/windows-deps"
cache="$root/build/windows-deps-cache"
prefix="$root/build/wine-prefix"
triple=x86_64-w64-mingw32
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
mkdir -p "$deps/include" "$deps/lib" "$cache"

log() { echo "setup windows: $*"; }

# --- SQLite -----------------------------------------------------------------------------------
sqlite_version="$(dpkg-query -W -f='${source:Version}' libsqlite3-dev)"
if [[ "$(cat "$deps/sqlite.version" 2>/dev/null)" != "$sqlite_version" ]]; then
  log "building SQLite $sqlite_version"
  apt_dir="$cache/apt"
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
  : >"$apt_dir/sources.list"
  # Source entries for Debian 12 from the machine's binary entries (one-line and deb822 files).
  python3 - "$apt_dir" <<'EOF'
import glob, re, sys
out = sys.argv[1]
lines = []
for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        text = open(path).read()
    except OSError:
        continue
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("deb ") and " bookworm" in line:
            lines.append("deb-src " + line[4:])
with open(out + "/sources.list", "w") as f:
    f.write("\n".join(lines) + "\n")
stanzas = []
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    text = open(path).read()
    for block in re.split(r"\n\s*\n", text):
        fields = [l for l in block.splitlines() if l.strip() and not l.lstrip().startswith("#")]
        keys = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[1].strip() for l in fields if ":" in l}
        if "deb" not in keys.get("types", "").split():
            continue
        if keys.get("enabled", "yes").lower() == "no" or "bookworm" not in keys.get("suites", ""):
            continue
        stanzas.append("\n".join("Types: deb-src" if l.lower().startswith("types:") else l for l in fields))
with open(out + "/sources.list.d/debian-src.sources", "w") as f:
    f.write("\n\n".join(stanzas) + "\n")
EOF
  apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
            -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=root")
  apt-get "${apt_opts[@]}" -q update >"$cache/apt-update.log" 2>&1 || { cat "$cache/apt-update.log"; exit 1; }
  src="$cache/sqlite-source"
  rm -rf "$src" && mkdir -p "$src"
  (cd "$src" && apt-get "${apt_opts[@]}" -q source "sqlite3=$sqlite_version" >"$cache/apt-source.log" 2>&1) \
    || { cat "$cache/apt-source.log"; exit 1; }
  tree="$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'sqlite3-*' | head -n 1)"
  [[ -n "$tree" ]] || { echo "setup windows: error: no sqlite3 source tree in $src" >&2; exit 1; }
  amalgamation="$cache/sqlite-amalgamation"
  rm -rf "$amalgamation" && mkdir -p "$amalgamation"
  (cd "$amalgamation" && "$tree/configure" --disable-tcl >"$cache/sqlite-configure.log" 2>&1 \
     && make sqlite3.c >"$cache/sqlite-make.log" 2>&1) \
    || { tail -n 40 "$cache"/sqlite-*.log; exit 1; }
  "$triple-gcc-posix" -O2 -DSQLITE_THREADSAFE=1 -c "$amalgamation/sqlite3.c" -o "$amalgamation/sqlite3.o"
  rm -f "$deps/lib/libsqlite3.a"
  "$triple-ar" rcs "$deps/lib/libsqlite3.a" "$amalgamation/sqlite3.o"
  cp "$amalgamation/sqlite3.h" "$amalgamation/sqlite3ext.h" "$deps/include/"
  echo "$sqlite_version" >"$deps/sqlite.version"
fi

# --- GoogleTest -------------------------------------------------------------------------------
gtest_version="$(dpkg-query -W -f='${Version}' googletest)"
if [[ "$(cat "$deps/googletest.version" 2>/dev/null)" != "$gtest_version" ]]; then
  log "building GoogleTest $gtest_version"
  build="$cache/googletest-build"
  rm -rf "$build"
  cmake -S /usr/src/googletest -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_GMOCK=ON >"$cache/googletest.log" 2>&1 \
    && cmake --build "$build" >>"$cache/googletest.log" 2>&1 \
    && cmake --install "$build" >>"$cache/googletest.log" 2>&1 \
    || { tail -n 40 "$cache/googletest.log"; exit 1; }
  echo "$gtest_version" >"$deps/googletest.version"
fi

# --- Header-only libraries ---------------------------------------------------------------------
# The mingw compiler does not search the system's include folder; the engine's stb headers are
# copied beside the other cross-build inputs.
stb_version="$(dpkg-query -W -f='${Version}' libstb-dev)"
if [[ "$(cat "$deps/stb.version" 2>/dev/null)" != "$stb_version" ]]; then
  log "copying the stb headers $stb_version"
  rm -rf "$deps/include/stb"
  cp -r /usr/include/stb "$deps/include/stb"
  echo "$stb_version" >"$deps/stb.version"
fi

# --- Wine prefix ------------------------------------------------------------------------------
if [[ ! -f "$prefix/quillmend-prefix.ready" ]]; then
  log "creating the Wine prefix"
  rm -rf "$prefix"
  (
    export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY
    wineboot -i >"$cache/wineboot.log" 2>&1
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >>"$cache/wineboot.log" 2>&1
    wineserver -w
  ) || { cat "$cache/wineboot.log"; exit 1; }
  touch "$prefix/quillmend-prefix.ready"
fi
