#include "cli/load_order.h"

#include <algorithm>
#include <map>

namespace {

// The places of the set's plugins each plugin names.
std::vector<std::vector<std::size_t>> mastersInSet(const std::vector<PluginMasters>& plugins)
{
    std::multimap<std::string, std::size_t> byName;
    for (std::size_t i = 0; i < plugins.size(); ++i)
        byName.emplace(foldedName(fileNameOf(plugins[i].path)), i);
    std::vector<std::vector<std::size_t>> named(plugins.size());
    for (std::size_t i = 0; i < plugins.size(); ++i)
        for (const std::string& master : plugins[i].masters) {
            auto [first, last] = byName.equal_range(foldedName(master));
            for (auto it = first; it != last; ++it)
                if (std::find(named[i].begin(), named[i].end(), it->second) == named[i].end())
                    named[i].push_back(it->second);
        }
    return named;
}

// The circle `start` lies on, through masters left out, as "A.esp, B.esp, A.esp"; empty when it
// lies on none.
std::string circleThrough(std::size_t start, const std::vector<std::vector<std::size_t>>& named, const std::vector<bool>& left,
                          const std::vector<PluginMasters>& plugins)
{
    // A search from start's masters back to start, keeping the way each plugin was reached.
    std::vector<std::size_t> from(plugins.size(), plugins.size());
    std::vector<std::size_t> todo;
    for (std::size_t master : named[start])
        if (left[master] && from[master] == plugins.size()) {
            from[master] = start;
            todo.push_back(master);
        }
    for (std::size_t next = 0; next < todo.size(); ++next) {
        const std::size_t at = todo[next];
        if (at == start) {
            std::vector<std::size_t> way = {start};
            for (std::size_t step = from[start]; step != start; step = from[step])
                way.push_back(step);
            way.push_back(start);
            std::string text;
            for (auto it = way.rbegin(); it != way.rend(); ++it)
                text += (text.empty() ? "" : ", ") + fileNameOf(plugins[*it].path);
            return text;
        }
        for (std::size_t master : named[at])
            if (left[master] && from[master] == plugins.size()) {
                from[master] = at;
                todo.push_back(master);
            }
    }
    return {};
}

} // namespace

std::string foldedName(std::string name)
{
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return name;
}

std::string fileNameOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

LoadOrder orderByMasters(const std::vector<PluginMasters>& plugins)
{
    const std::vector<std::vector<std::size_t>> named = mastersInSet(plugins);
    LoadOrder order;
    std::vector<bool> placed(plugins.size(), false);
    for (;;) {
        std::vector<std::size_t> round;
        for (std::size_t i = 0; i < plugins.size(); ++i)
            if (!placed[i] && std::all_of(named[i].begin(), named[i].end(), [&](std::size_t m) { return placed[m]; }))
                round.push_back(i);
        if (round.empty())
            break;
        for (std::size_t i : round)
            placed[i] = true;
        order.rounds.push_back(std::move(round));
    }
    std::vector<bool> left(plugins.size());
    for (std::size_t i = 0; i < plugins.size(); ++i)
        left[i] = !placed[i];
    for (std::size_t i = 0; i < plugins.size(); ++i) {
        if (placed[i])
            continue;
        std::string circle = circleThrough(i, named, left, plugins);
        if (!circle.empty()) {
            order.leftOut.push_back({i, "its masters name each other in a circle: " + circle});
            continue;
        }
        for (std::size_t master : named[i])
            if (left[master]) {
                order.leftOut.push_back({i, "its master " + fileNameOf(plugins[master].path) + " is left out"});
                break;
            }
    }
    return order;
}
