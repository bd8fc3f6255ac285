#!/usr/bin/env bash
# setup: tests
# Prepares the Windows cross-build and its tests, all under build/ (never part of the sources):
# - build/windows-deps: SQLite and GoogleTest built with mingw-w64. SQLite is the amalgamation that
#   setup.d/sqlite.sh makes from Debian's source package, built as the Linux build's is. GoogleTest is
#   built from the sources Debian installs.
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
# The amalgamation made by setup.d/sqlite.sh, with the same compile options as the Linux build's.
sqlite_stamp="$(cat "$root/build/sqlite/amalgamation.version")"
if [[ "$(cat "$deps/sqlite.version" 2>/dev/null)" != "$sqlite_stamp" ]]; then
  log "building SQLite $sqlite_stamp"
  amalgamation="$root/build/sqlite/amalgamation"
  "$triple-gcc-posix" -O2 $(cat "$root/build/sqlite/options") -c "$amalgamation/sqlite3.c" -o "$cache/sqlite3.o"
  rm -f "$deps/lib/libsqlite3.a"
  "$triple-ar" rcs "$deps/lib/libsqlite3.a" "$cache/sqlite3.o"
  cp "$amalgamation/sqlite3.h" "$amalgamation/sqlite3ext.h" "$deps/include/"
  echo "$sqlite_stamp" >"$deps/sqlite.version"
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
