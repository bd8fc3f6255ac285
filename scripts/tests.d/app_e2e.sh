#!/usr/bin/env bash
# End-to-end test of the program: runs the real quillmend of the linux build under a virtual X
# server and drives it like a user with xdotool. It presses the start button, cancels the real GTK
# dialog, presses again, types the plugin's path into the dialog, watches the progress view and
# then the final view with the right count, presses "Ouvrir le dossier et fermer" and sees the
# window close with exit code 0, while a desktop entry registered as the folder handler records the
# address it was given. The patched file must equal what quillmend-cli writes for the same input. A
# second start picks a damaged plugin and must show the failure view, whose button closes; a third
# runs without a cell database, which is created empty; a fourth, with that empty database, picks
# an English plugin in a Data Files folder beside the French masters, whose tables then come from
# the masters: its output must equal quillmend-cli's, and the expected French plugin; a fifth picks
# that plugin from a downloads folder, with the game recorded in the registry of the home's Wine
# prefix (system.reg, as Wine writes it): its masters come from the game's Data Files.
#
# usage: scripts/tests.d/app_e2e.sh [--keep]   (--keep leaves the work folder and prints it)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${QUILLMEND_BUILD_DIR:-$root/build/linux}"
keep=0
[[ ${1:-} == --keep ]] && keep=1

fail() { echo "app_e2e: FAIL: $*" >&2; exit 1; }
note() { echo "app_e2e: $*"; }

# shellcheck source=../app_driver.bash
source "$root/scripts/app_driver.bash"
driver_suite app_e2e Xvfb xdotool import compare convert sqlite3 python3 cmp -- \
  app/quillmend app/quillmend-cli app/data/app.so tests/quillmend-app-screens

# --- A plugin, a damaged plugin and the cell database -----------------------------------------------
mods="$work/mods"
mkdir -p "$mods"
plugin="$mods/Old Mill.esp"
broken="$mods/Broken.esp"
: > "$broken" # empty: no record at all, damaged at its first object
python3 - "$plugin" "$work/cells.sql" "$work/expected_count" <<'PY'
import struct, sys

plugin_path, sql_path, count_path = sys.argv[1:]
CELLS, REFS = 800, 400  # 320,000 references: long enough a run to watch its progress view

def sub(tag, data):
    return tag + struct.pack("<I", len(data)) + data

def record(tag, body):
    return tag + struct.pack("<III", len(body), 0, 0) + body

out = [record(b"TES3", sub(b"HEDR", struct.pack("<fI", 1.3, 0) + b"e2e".ljust(32, b"\0") + bytes(256)
                                 + struct.pack("<I", CELLS)) + sub(b"MAST", b"Morrowind.esm\0") + sub(b"DATA", bytes(8)))]
sql = ["BEGIN;"]
expected = 0
for c in range(CELLS):
    name = "E2E Cell %d" % c
    has_table = c % 10 != 9  # every tenth cell has no table: its references are copied
    refs, rows = [], []
    for r in range(REFS):
        index = (c * REFS + r) & 0xFFFFFF
        en = struct.pack("<I", index)[:3]
        # The fourth byte names the master the object comes from: 1, Morrowind.esm.
        refs.append(sub(b"FRMR", en + b"\x01") + sub(b"NAME", b"e2e_obj_%d_%d\0" % (c, r)) + sub(b"DATA", bytes(24)))
        if r % 4 == 3:
            continue  # no row: copied
        fr = en if r % 4 == 2 else struct.pack("<I", index ^ 0x5A5A5A)[:3]  # the same bytes: copied
        rows.append("(X'%s',X'%s')" % (en.hex(), fr.hex()))
        if has_table and fr != en:
            expected += 1
    out.append(record(b"CELL", sub(b"NAME", name.encode() + b"\0") + sub(b"DATA", bytes(12)) + b"".join(refs)))
    if has_table:
        sql.append('CREATE TABLE "%s" (en BLOB, fr BLOB);' % name)
        sql.append('INSERT INTO "%s" VALUES %s;' % (name, ",".join(rows)))
sql.append("COMMIT;")
open(plugin_path, "wb").write(b"".join(out))
open(sql_path, "w").write("\n".join(sql))
open(count_path, "w").write(str(expected))
PY
sqlite3 "$prog/assets/Morrowind_cells" < "$work/cells.sql"
expected_count="$(cat "$work/expected_count")"
note "plugin of $(stat -c %s "$plugin") bytes, $expected_count references to rewrite"

# The command line's output for the same input and database, to compare with the program's.
"$prog/quillmend-cli" patch --app-dir "$work/cli" --db "$prog/assets/Morrowind_cells" "$plugin" > "$work/cli.log"
[[ -f "$work/cli/output/PATCHED Old Mill.esp" ]] || fail "quillmend-cli wrote no output"
grep -q " $expected_count rewritten" "$work/cli.log" || fail "quillmend-cli did not rewrite $expected_count: $(cat "$work/cli.log")"

# The views as the program must draw them: the final one with the expected count, the failure one
# for the damaged plugin.
driver_references --count "$expected_count" --plugin "$broken" --object 0
driver_display

# --- A whole run ------------------------------------------------------------------------------------
note "run 1: a plugin patched through the window"
start_program 1
wait_for_view start

click $start_button
cancel_dialog
wait_for_view start
note "a cancelled dialog leaves the start view"

click $start_button
choose_watching_progress "$plugin"
note "the progress view is shown"
wait_for_view final 300
note "the final view tells $expected_count patched objects"
[[ ! -e $work/launched ]] || fail "a folder was opened before the button was pressed"

click $final_button
wait_for_exit
((exit_code == 0)) || fail "the program exited with $exit_code after the final button, not 0"
wait_until 60 test -s "$work/launched" || true
expected_address="file://${prog// /%20}/output/"
[[ -s $work/launched ]] || fail "the folder handler was not asked to open anything"
[[ "$(cat "$work/launched")" == "$expected_address" ]] ||
  fail "the folder handler got '$(cat "$work/launched")', not '$expected_address'"
note "the output folder was opened as $expected_address, then the window closed with exit code 0"

cmp "$prog/output/PATCHED Old Mill.esp" "$work/cli/output/PATCHED Old Mill.esp" ||
  fail "the program's output differs from quillmend-cli's"
cmp -s "$prog/output/PATCHED Old Mill.esp" "$plugin" && fail "the output equals the input: nothing was patched"
note "the patched file equals quillmend-cli's output"

# --- A failed run ------------------------------------------------------------------------------------
note "run 2: a damaged plugin"
rm -f "$work/launched"
start_program 2
wait_for_view start
click $start_button
choose_in_dialog "$broken"
wait_for_view failure
note "the failure view is shown"
click $failure_button
wait_for_exit
((exit_code == 0)) || fail "the program exited with $exit_code after \"Fermer\", not 0"
[[ ! -e $work/launched ]] || fail "\"Fermer\" opened a folder"
[[ ! -e "$prog/output/PATCHED Broken.esp" ]] || fail "a damaged plugin gave an output file"
note "\"Fermer\" closed the window with exit code 0"

# --- Without a cell database ----------------------------------------------------------------------
# A missing database is created empty: nothing is looked up and the output is a copy of the input.
note "run 3: no cell database"
rm -rf "$prog/assets" "$prog/output" "$work/launched"
# The final view then says in one more line that no reference of the plugin is in the database.
"$build/tests/quillmend-app-screens" --count 0 --no-cell "$work/refs-none" > /dev/null
cp "$work/refs-none/final.png" "$refs/final-none.png"
final_none_button="$(centre_of "$(blue_box "$refs/final-none.png")")"
start_program 3
wait_for_view start
click $start_button
choose_in_dialog "$plugin"
wait_for_view final-none 300
[[ -f "$prog/assets/Morrowind_cells" ]] || fail "no empty database was created"
cmp "$prog/output/PATCHED Old Mill.esp" "$plugin" || fail "without a database the output is not a copy of the input"
note "the final view tells 0 patched objects; the output is a copy of the input"
click $final_none_button
wait_for_exit
((exit_code == 0)) || fail "the program exited with $exit_code, not 0"

# --- The French masters beside the plugin, the empty database ---------------------------------------
note "run 4: a plugin in Data Files beside the French masters, the program's database empty"
rm -rf "$prog/output" "$work/launched"
[[ ! -s "$prog/assets/Morrowind_cells" ]] || fail "the database of run 3 is not empty"
"$build/app/quillmend-gen-pair" --masters "$work/game" > /dev/null
game_plugin="$work/game/Data Files/Everything.esp"
"$prog/quillmend-cli" patch --json --app-dir "$work/cli-masters" --openmw-cfg "$work/no openmw.cfg" "$game_plugin" > "$work/cli-masters.json"
read -r masters_count masters_unchanged < <(python3 -c '
import json, sys
result = json.loads(open(sys.argv[1]).readline())
assert result["source"] == "masters", result
print(result["rewritten"], sum(m["references"] - m["resolved"] for m in result["masters"]))' "$work/cli-masters.json")
cmp "$work/cli-masters/output/PATCHED Everything.esp" "$work/game/expected/Everything.esp" ||
  fail "quillmend-cli's output through the masters is not the expected French plugin"
"$build/tests/quillmend-app-screens" --count "$masters_count" --masters Morrowind.esm,Tribunal.esm --unchanged "$masters_unchanged" \
  "$work/refs-masters" > /dev/null
cp "$work/refs-masters/final.png" "$refs/final-masters.png"
final_masters_button="$(centre_of "$(blue_box "$refs/final-masters.png")")"
start_program 4
wait_for_view start
click $start_button
choose_in_dialog "$game_plugin"
wait_for_view final-masters 300
cmp "$prog/output/PATCHED Everything.esp" "$work/cli-masters/output/PATCHED Everything.esp" ||
  fail "the program's output through the masters differs from quillmend-cli's"
note "the final view names the masters; the output equals quillmend-cli's and the expected French plugin"
click $final_masters_button
wait_for_exit
((exit_code == 0)) || fail "the program exited with $exit_code, not 0"

# --- The game recorded in a Wine prefix's registry, the plugin picked elsewhere ----------------------
note "run 5: a plugin picked from a downloads folder, the game recorded in the Wine prefix's registry"
rm -rf "$prog/output" "$work/launched"
unset WINEPREFIX # the prefix is the test home's ~/.wine
installed="$HOME/.wine/drive_c/Games/Morrowind"
mkdir -p "$installed/Data Files" "$work/downloads"
cp "$work/game/Data Files/Morrowind.esm" "$work/game/Data Files/Tribunal.esm" "$installed/Data Files/"
cp "$game_plugin" "$work/downloads/Everything.esp"
printf '%s\n' 'WINE REGISTRY Version 2' ';; All keys relative to REGISTRY\\Machine' '' '#arch=win64' '' \
  '[Software\\Wow6432Node\\Bethesda Softworks\\Morrowind] 1799012929' '#time=1dd9bcc37981ad8' \
  '"Installed Path"="C:\\Games\\Morrowind\\"' > "$HOME/.wine/system.reg"
"$prog/quillmend-cli" patch --json --app-dir "$work/cli-game" --openmw-cfg "$work/no openmw.cfg" "$work/downloads/Everything.esp" \
  > "$work/cli-game.json"
python3 -c '
import json, sys
result = json.loads(open(sys.argv[1]).readline())
assert [place["place"] for place in result["found_in"]] == ["wine_registry", "wine_registry"], result["found_in"]' "$work/cli-game.json" ||
  fail "quillmend-cli did not find the masters through the Wine prefix's registry"
cmp "$work/cli-game/output/PATCHED Everything.esp" "$work/game/expected/Everything.esp" ||
  fail "quillmend-cli's output through the game's masters is not the expected French plugin"
start_program 5
wait_for_view start
click $start_button
choose_in_dialog "$work/downloads/Everything.esp"
wait_for_view final-masters 300
cmp "$prog/output/PATCHED Everything.esp" "$work/game/expected/Everything.esp" ||
  fail "the program's output through the game's masters is not the expected French plugin"
note "the masters were found in the game's Data Files; the output is the expected French plugin"
click $final_masters_button
wait_for_exit
((exit_code == 0)) || fail "the program exited with $exit_code, not 0"
rm -rf "$HOME/.wine"
note "all passed"
