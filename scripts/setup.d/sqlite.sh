#!/usr/bin/env bash
# setup: main
# Makes SQLite for the builds, all under build/ (never part of the sources):
# - build/sqlite/amalgamation: sqlite3.c and its headers, made from Debian's source package of the
#   version that libsqlite3-dev installs, fetched through a private apt configuration with deb-src
#   entries derived from the machine's own sources; the system's apt configuration is never touched.
# - build/linux-deps: that SQLite as a static library for the Linux builds.
# Both builds compile it with the options in build/sqlite/options. SQLITE_MALLOC_SOFT_LIMIT=0 lets
# SQLite's hash tables grow with what they hold: by default they stop at 64 buckets, so that every
# connection to a cell database of thousands of tables (one per cell) spends a good part of a second
# reading its schema and naming a table costs a walk through hundreds of names.
# Idempotent: a step whose result is there, for the same version and options, is skipped.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="$root/build/sqlite"
work="$out/work"
deps="$root/build/linux-deps"
options="-DSQLITE_THREADSAFE=1 -DSQLITE_MALLOC_SOFT_LIMIT=0"
mkdir -p "$out" "$work" "$deps/include" "$deps/lib"

log() { echo "setup sqlite: $*"; }

sqlite_version="$(dpkg-query -W -f='${source:Version}' libsqlite3-dev)"
stamp="$sqlite_version $options"
if [[ "$(cat "$out/amalgamation.version" 2>/dev/null)" != "$stamp" ]]; then
  log "making the SQLite $sqlite_version amalgamation"
  apt_dir="$work/apt"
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
  apt-get "${apt_opts[@]}" -q update >"$work/apt-update.log" 2>&1 || { cat "$work/apt-update.log"; exit 1; }
  src="$work/sqlite-source"
  rm -rf "$src" && mkdir -p "$src"
  (cd "$src" && apt-get "${apt_opts[@]}" -q source "sqlite3=$sqlite_version" >"$work/apt-source.log" 2>&1) \
    || { cat "$work/apt-source.log"; exit 1; }
  tree="$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'sqlite3-*' | head -n 1)"
  [[ -n "$tree" ]] || { echo "setup sqlite: error: no sqlite3 source tree in $src" >&2; exit 1; }
  amalgamation="$out/amalgamation"
  rm -rf "$amalgamation" && mkdir -p "$amalgamation"
  (cd "$amalgamation" && "$tree/configure" --disable-tcl >"$work/sqlite-configure.log" 2>&1 \
     && make sqlite3.c >"$work/sqlite-make.log" 2>&1) \
    || { tail -n 40 "$work"/sqlite-*.log; exit 1; }
  echo "$options" >"$out/options"
  echo "$stamp" >"$out/amalgamation.version"
fi

# For Linux, with what configure found of this system (sqlite_cfg.h): usleep above all, without
# which a connection waiting for a lock sleeps a whole second between two tries.
linux_stamp="$stamp, configured"
if [[ "$(cat "$deps/sqlite.version" 2>/dev/null)" != "$linux_stamp" ]]; then
  log "building SQLite $sqlite_version for Linux"
  amalgamation="$out/amalgamation"
  gcc -O2 -fPIC $options -D_HAVE_SQLITE_CONFIG_H -I"$amalgamation" -c "$amalgamation/sqlite3.c" -o "$work/sqlite3.o"
  rm -f "$deps/lib/libsqlite3.a"
  ar rcs "$deps/lib/libsqlite3.a" "$work/sqlite3.o"
  cp "$amalgamation/sqlite3.h" "$amalgamation/sqlite3ext.h" "$deps/include/"
  echo "$linux_stamp" >"$deps/sqlite.version"
fi
