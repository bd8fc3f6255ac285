#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The order a set of plugins is patched in when some name others as masters (a patch for a mod):
// a master's patched size goes into the header of each plugin that names it, so a plugin comes
// after the plugins of the set it names.

struct PluginMasters {
    std::string path;                 // the plugin; its file name is what other headers name
    std::vector<std::string> masters; // the MAST names of its header, one char per byte
};

struct LoadOrder {
    // Rounds by their plugins' places in the set: each plugin's masters of the set lie in earlier
    // rounds; within a round, the set's order.
    std::vector<std::vector<std::size_t>> rounds;
    // The plugins left out, each with why: its masters name each other in a circle (it among them),
    // or one of its masters is left out.
    struct LeftOut {
        std::size_t plugin = 0;
        std::string reason;
    };
    std::vector<LeftOut> leftOut;
};

// A master names a plugin of the set when its name is the plugin's file name, without regard to
// ASCII case (as the game compares them); a plugin that names itself is a circle of one.
LoadOrder orderByMasters(const std::vector<PluginMasters>& plugins);

// `name` with its ASCII letters in lower case: the game and Windows compare file names so.
std::string foldedName(std::string name);

// The file name of `path`: the text after its last "/" or "\".
std::string fileNameOf(const std::string& path);
