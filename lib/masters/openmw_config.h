#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// openmw.cfg read as OpenMW (0.48 and later) reads it, for the data folders it gives.
//
// A file is lines of key=value, the key and the value trimmed of spaces and tabs; a line whose first
// non-blank character is '#' is a comment, and so is nothing else ('#' inside a value is part of it).
// A UTF-8 byte-order mark before the first line and a CR before each line's end are not part of
// the text. A value that begins with '"' ends at the next '"' that '&' does not escape ("&&" is &,
// "&\"" is "), and what follows the closing quote is ignored; any other value is taken as it
// stands (a backslash is no escape). A path that begins with a token (?local?, ?global?,
// ?userconfig?, ?userdata?) has the token replaced by its folder; a relative path is relative to
// the folder of the file it is in.
//
// The first file read (the local one, else the global one) names the folders of the next ones in
// config= lines; each of those folders' openmw.cfg is read in turn, depth first, the first config=
// of a file before its second, each folder once. A later file has priority over an earlier one: its
// data= folders come after theirs; replace=data in a file drops the data= folders of the files
// before it, replace=config the files before it but the first. data-local (the last given, else
// ?userdata?data when that folder exists) comes after every data= folder.

// One key=value line of an openmw.cfg, its value as the file holds it.
struct OpenmwSetting {
    std::string key;
    std::string value;
    int line = 0; // from 1
};
struct OpenmwText {
    std::vector<OpenmwSetting> settings;
    std::vector<int> unreadable; // lines that are neither blank, a comment nor key=value
};
OpenmwText openmwSettings(std::string_view text);

// A value as OpenMW reads a path: unquoted as it stands, quoted up to the closing quote with '&'
// as the escape character.
std::string openmwPathValue(std::string_view value);

// The folders of the tokens (UTF-8); an empty one leaves a path that begins with its token unread.
struct OpenmwTokens {
    std::string local;
    std::string global;
    std::string userconfig;
    std::string userdata;
};
// The tokens' folders on this system: ?local? is `firstFolder`, the folder of the first file read
// (OpenMW's own is its program's folder, which this program does not know); ?global? /etc/openmw
// on Linux and `firstFolder` on Windows; ?userconfig? $XDG_CONFIG_HOME/openmw (or
// ~/.config/openmw), on Windows Documents\My Games\OpenMW; ?userdata? $XDG_DATA_HOME/openmw (or
// ~/.local/share/openmw), on Windows the same as ?userconfig?.
OpenmwTokens systemOpenmwTokens(const std::string& firstFolder);

// The path of a data= or config= value of the file in `cfgFolder`: its token replaced, else made
// relative to `cfgFolder` when it is relative. None for an unknown token or an empty value.
std::optional<std::string> resolveOpenmwPath(const std::string& path, const std::string& cfgFolder, const OpenmwTokens& tokens);

struct OpenmwChain {
    std::vector<std::string> files;       // the openmw.cfg files read, in order (UTF-8)
    std::vector<std::string> dataFolders; // lowest priority first: a file of a later one wins
    std::vector<std::string> warnings;    // lower-case, each naming its file and line
};

// Reads the chain that begins with the openmw.cfg at `firstFile` (nothing when it is no file).
// `readFile` gives a file's text, none when it cannot be read (the system's files by default).
OpenmwChain readOpenmwConfig(const std::string& firstFile, const OpenmwTokens& tokens,
                              const std::function<std::optional<std::string>(const std::string&)>& readFile = {});
