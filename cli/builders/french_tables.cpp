#include "cli/builders/french_tables.h"

#include "lib/files/text_conversion.h"
#include "cli/builders/cell_names.h"

#include <map>
#include <set>

FrenchPlan planFrenchDatabase(const std::vector<const PluginCells*>& plugins, const PluginCells& french, const FrenchPairing& pairing)
{
    struct Use {
        std::set<std::uint32_t> fr;
        std::set<std::pair<std::size_t, std::size_t>> frenchReferences;
    };
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::uint32_t>> indexOrder;
    std::map<std::string, std::map<std::uint32_t, Use>> uses;
    // What the byte-level patch would rewrite too: references of the table's cells that are not the master's.
    std::map<std::string, std::map<std::uint32_t, std::string>> others;
    std::set<std::string> tablesSeen;
    std::vector<std::string> tableOf(pairing.cells.size());
    for (std::size_t i = 0; i < pairing.cells.size(); ++i) {
        const auto& cellPairing = pairing.cells[i];
        const CellRecord& cell = plugins[cellPairing.plugin]->cells[cellPairing.cell];
        const std::string& table = tableOf[i] = cellTableName(cell.bytes);
        if (tablesSeen.insert(table).second)
            order.push_back(table);
        std::uint8_t position = pairing.plugins[cellPairing.plugin].masterPosition;
        for (const auto& reference : cell.references)
            if (position == 0 || reference.master() != position) {
                auto& note = others[table][reference.index()];
                if (note.empty())
                    note = reference.master() == 0 ? "a reference of the plugin's own (" + latin1ToUtf8(reference.id) + ")"
                                                   : "a reference of master " + std::to_string(reference.master()) + " (" +
                                                         latin1ToUtf8(reference.id) + ")";
            }
        for (const auto& resolved : cellPairing.resolved) {
            std::uint32_t en = cell.references[resolved.reference].index();
            auto [slot, added] = uses[table].try_emplace(en);
            if (added)
                indexOrder[table].push_back(en);
            slot->second.fr.insert(french.cells[*cellPairing.french].references[resolved.french].index());
            slot->second.frenchReferences.insert({*cellPairing.french, resolved.french});
        }
    }
    FrenchPlan result;
    std::vector<CellTable> tables;
    for (const auto& name : order) {
        CellTable table{name, {}, {}};
        auto& tableUses = uses[name];
        std::map<std::pair<std::size_t, std::size_t>, std::set<std::uint32_t>> enOf;
        for (const auto& [en, use] : tableUses)
            for (const auto& reference : use.frenchReferences)
                enOf[reference].insert(en);
        for (std::uint32_t en : indexOrder[name]) {
            const Use& use = tableUses[en];
            std::vector<std::uint32_t> fr(use.fr.begin(), use.fr.end());
            std::string reason;
            if (fr.size() > 1)
                reason = "the plugins' references of this index are found at different French references";
            else if (auto other = others[name].find(en); other != others[name].end())
                reason = other->second + " in a cell of this table has the same index, and the byte-level patch would rewrite it too";
            else
                for (const auto& reference : use.frenchReferences)
                    if (enOf[reference].size() > 1)
                        reason = "another English index of this table is found at the same French reference";
            if (!reason.empty()) {
                result.withheld.push_back({name, en, fr, reason});
                continue;
            }
            table.rows.push_back({en, fr[0]});
        }
        tables.push_back(std::move(table));
    }
    admitTables(std::move(tables), result.plan);
    result.plan.interiorNames = pairing.names;
    return result;
}

FrenchBuild planFromFrench(EditionFile french, std::vector<EditionFile> plugins, std::string master, const FrenchOptions& options)
{
    FrenchBuild build{std::move(french), std::move(plugins), std::move(master), {}, {}};
    std::vector<const PluginCells*> cells;
    for (const auto& plugin : build.plugins)
        cells.push_back(&plugin.cells);
    build.pairing = pairWithFrench(cells, build.french.cells, build.master, options);
    build.plan = planFrenchDatabase(cells, build.french.cells, build.pairing);
    return build;
}
