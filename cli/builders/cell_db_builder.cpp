#include "cli/builders/cell_db_builder.h"

#include "lib/files/file_access.h"

#include <algorithm>

namespace {

std::size_t ownReferences(const CellRecord& cell)
{
    return std::size_t(std::count_if(cell.references.begin(), cell.references.end(),
                                     [](const CellReference& reference) { return reference.master() == 0; }));
}

} // namespace

EditionFile readEdition(const std::string& path)
{
    return editionOf(path, readFileWhole(path));
}

EditionFile editionOf(const std::string& name, std::vector<std::uint8_t> content)
{
    EditionFile edition;
    edition.path = name;
    edition.content = std::make_unique<const std::vector<std::uint8_t>>(std::move(content));
    edition.cells = readPluginCells(name, *edition.content);
    return edition;
}

CellDatabaseBuild planFromEditions(EditionFile english, EditionFile french, const PairingOptions& options)
{
    CellDatabaseBuild build{std::move(english), std::move(french), {}, {}};
    build.pairing = pairEditions(build.english.cells, build.french.cells, options);
    build.plan = planCellDatabase(build.english.cells, build.french.cells, build.pairing);
    return build;
}

BuildCounts countsOf(const CellDatabaseBuild& build)
{
    BuildCounts counts;
    const auto& en = build.english.cells.cells;
    const auto& fr = build.french.cells.cells;
    counts.cellsEn = en.size();
    counts.cellsFr = fr.size();
    for (const auto& cell : en)
        counts.referencesEn += ownReferences(cell);
    for (const auto& cell : fr)
        counts.referencesFr += ownReferences(cell);
    for (const auto& pair : build.pairing.pairs) {
        switch (pair.rule) {
        case CellRule::grid:
            ++counts.byGrid;
            break;
        case CellRule::name:
            ++counts.byName;
            break;
        case CellRule::door:
            ++counts.byDoor;
            break;
        case CellRule::overlap:
            ++counts.byOverlap;
            break;
        }
        for (const auto& reference : pair.references)
            ++(reference.rule == ReferenceRule::placement ? counts.byPlacement : counts.byOrder);
        counts.stacks += pair.stacks.size();
        for (const auto& stack : pair.stacks) {
            counts.stackedEn += stack.en.size();
            counts.stackedFr += stack.fr.size();
        }
        counts.unpairedReferencesEn += pair.unpairedEn.size();
        counts.unpairedReferencesFr += pair.unpairedFr.size();
    }
    counts.unconfirmed = build.pairing.unconfirmed.size();
    for (const auto& pair : build.pairing.unconfirmed) {
        counts.unpairedReferencesEn += ownReferences(en[pair.en]);
        counts.unpairedReferencesFr += ownReferences(fr[pair.fr]);
    }
    counts.unpairedCellsEn = build.pairing.unpairedEnglish.size();
    counts.unpairedCellsFr = build.pairing.unpairedFrench.size();
    for (const auto& cell : build.pairing.unpairedEnglish)
        counts.unpairedReferencesEn += ownReferences(en[cell.cell]);
    for (const auto& cell : build.pairing.unpairedFrench)
        counts.unpairedReferencesFr += ownReferences(fr[cell.cell]);
    counts.foreignEn = build.pairing.foreignEnglish;
    counts.foreignFr = build.pairing.foreignFrench;
    counts.conflicts = build.plan.conflicts.size();
    counts.tables = build.plan.tables.size();
    counts.rows = build.plan.rows;
    counts.skippedTables = build.plan.skipped.size();
    return counts;
}
