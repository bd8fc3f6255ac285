#!/usr/bin/env bash
# The main job, on generated data. Expects the `linux` preset built (scripts/build.sh linux).
# 1. What a French player has: the French masters (Morrowind.esm, Tribunal.esm) in the game's Data
#    Files folder, an English-edition plugin naming both beside them, and the program with its empty
#    cell database. The patch takes its tables from the masters, and each patched plugin is checked
#    against the plugin as it must be for the French edition; a plugin made for the French edition
#    comes out as it was.
# 2. The same French player with a cell database: the French edition of the master and English-edition plugins.
#    build-db finds the plugins' references in the French edition and writes the cell database,
#    the patch rewrites the plugins with it (and, with --french-names, gives their interiors their
#    French names), and each result is checked against the plugin as it must be for the French
#    edition.
# 3. The whole Data Files of step 1 at once: `patch --install` puts each patched plugin in place of
#    its original, under its name and with its times (the French one untouched), checked against the
#    expected French plugins; `restore` then gives back every original byte and time.
# 4. A 5 MiB English-edition plugin and its cell database, patched through a portable application
#    folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUILLMEND_BUILD_DIR:-$root/build/linux}"
work="$build/demo"
rm -rf "$work"
mkdir -p "$work/mods" "$work/app/assets"
cp "$build/app/quillmend-cli" "$work/app/"
cli="$work/app/quillmend-cli"

status=0
echo "== French masters and English plugins in Data Files, no database -> French plugins"
"$build/app/quillmend-gen-pair" --masters "$work/game" >/dev/null
mkdir -p "$work/masters-app"
cp "$cli" "$work/masters-app/"
for name in Everything.esp French.esp; do
    "$work/masters-app/quillmend-cli" patch --openmw-cfg "$work/no openmw.cfg" "$work/game/Data Files/$name"
    if cmp "$work/masters-app/output/PATCHED $name" "$work/game/expected/$name"; then
        echo "check: $name equals the expected French plugin"
    else
        status=1
    fi
done

echo "== the French edition and English plugins -> cell database -> French plugins"
"$build/app/quillmend-gen-pair" "$work/pair" >/dev/null
pair="$work/pair"
plugins=(Demo.esp Interiors.esp)
args=()
for name in "${plugins[@]}"; do
    cp "$pair/$name" "$work/mods/"
    args+=(--plugin "$work/mods/$name")
done
database="$work/app/assets/Morrowind_cells"
"$cli" build-db --fr "$pair/french/Morrowind.esm" "${args[@]}" -o "$database"
"$cli" build-db --fr "$pair/french/Morrowind.esm" "${args[@]}" -o "$database" --json >"$work/build-db.json"

# The 1-based byte positions (as cmp -l gives them) of the index bytes of the references that the
# report leaves unresolved in plugin $1: the only bytes in which the patched plugin may differ from
# the expected one.
unresolved_positions() {
    sed 's/{"plugin": /\n&/g' "$work/build-db.json" | grep -F "{\"plugin\": \"$work/mods/$1\"" |
        grep -o '"offset": [0-9]*, "resolved": false' | grep -o '[0-9][0-9]*' |
        while read -r offset; do for i in 9 10 11; do echo $((offset + i)); done; done | sort
}

for name in "${plugins[@]}"; do
    "$cli" patch "$work/mods/$name"
    patched="$work/app/output/PATCHED $name"
    differing="$(cmp -l "$patched" "$pair/expected/$name" | awk '{print $1}' | sort || true)"
    unexpected="$(comm -23 <(echo "$differing" | sed '/^$/d') <(unresolved_positions "$name"))"
    if [[ -n "$unexpected" ]]; then
        echo "demo: $name differs from the expected French plugin where the report says nothing: $(echo $unexpected | head -c 200)" >&2
        status=1
    else
        echo "check: $name equals the expected French plugin but for the $(( $(echo "$differing" | sed '/^$/d' | wc -l) / 3 )) references the report leaves unresolved"
    fi
done

"$cli" patch --french-names "$work/mods/Interiors.esp"
if cmp "$work/app/output/PATCHED Interiors.esp" "$pair/expected/french-names/Interiors.esp"; then
    echo "check: Interiors.esp with --french-names equals the expected French plugin with French interior names"
else
    status=1
fi

echo "== the whole Data Files installed in place, then restored"
cp -a "$work/game" "$work/installed"
files="$work/installed/Data Files"
times() { (cd "$files" && stat -c '%n %Y' Everything.esp French.esp); }
before="$(times)"
"$cli" patch --install --openmw-cfg "$work/no openmw.cfg" "$files"
for name in Everything.esp French.esp; do
    if cmp "$files/$name" "$work/game/expected/$name"; then
        echo "check: $name in Data Files equals the expected French plugin"
    else
        status=1
    fi
done
[[ "$(times)" == "$before" ]] && echo "check: the plugins' modification times are kept" || status=1
"$cli" restore --data-dir "$files"
if cmp "$files/Everything.esp" "$work/game/Data Files/Everything.esp" && [[ "$(times)" == "$before" ]]; then
    echo "check: restore gave back the original and its time"
else
    status=1
fi

echo "== a 5 MiB plugin and its database"
mkdir -p "$work/big/assets"
cp "$cli" "$work/big/"
"$build/bench/quillmend-gen-plugin" --size-mib 5 --plugin "$work/mods/Old Mill.esp" --db "$work/big/assets/Morrowind_cells"
"$work/big/quillmend-cli" patch "$work/mods/Old Mill.esp"
"$work/big/quillmend-cli" patch --json "$work/mods/Old Mill.esp"
echo "patched plugin: $work/big/output/PATCHED Old Mill.esp"
exit $status
