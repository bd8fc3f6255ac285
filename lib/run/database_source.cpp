#include "lib/run/database_source.h"

#include "lib/patcher/plugin_scanner.h"
#include "lib/database/sqlite_access.h"

namespace {

std::unordered_set<std::string> tableNames(SqliteConnection& database)
{
    auto listed = listTablesNow(database);
    return {listed.begin(), listed.end()};
}

} // namespace

DatabaseSource::DatabaseSource(SqliteConnection& database, std::uint8_t masterPosition)
    : lookup_(database), tables_(tableNames(database)), masterPosition_(masterPosition)
{
}

CellLookup::Table* DatabaseSource::tableOf(const ReferenceQuery& query)
{
    if (cell_ != query.cellIndex) {
        const std::string name = cellLabel(query.cell);
        table_ = tables_.contains(name) ? &lookup_.prepare(name) : nullptr;
        cell_ = query.cellIndex;
    }
    return table_;
}

SourceAnswer DatabaseSource::answer(const ReferenceQuery& query)
{
    CellLookup::Table* table = tableOf(query);
    if (!table)
        return {AnswerKind::unknown};
    const std::uint32_t value = query.reference.frmr;
    const std::array<std::uint8_t, 3> index{std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16)};
    const FrValue* fr = lookup_.find(*table, index);
    if (!fr)
        return {AnswerKind::unknown};
    const RowVerdict verdict = verdictOf(*fr, index, value);
    switch (verdict.kind) {
    case RowVerdict::Kind::notBlob:
        return {AnswerKind::notBlob, 0, 0, describeValue(*fr)};
    case RowVerdict::Kind::wrongLength:
        return {AnswerKind::wrongLength, 0, fr->length, {}};
    case RowVerdict::Kind::keep:
        return {AnswerKind::keep};
    case RowVerdict::Kind::rewrite:
        break;
    }
    const std::uint8_t master = query.reference.master();
    if (master == 0)
        return {AnswerKind::ownReference};
    if (master != masterPosition_)
        return {AnswerKind::otherMaster};
    return {AnswerKind::rewrite, verdict.newIndex};
}

StrictPatchResult strictPatch(const std::string& fileName, std::span<const std::uint8_t> content, SqliteConnection& database,
                              std::string_view master)
{
    StrictPatchResult result;
    const PluginCells plugin = readPluginCells(fileName, content);
    result.masterPosition = masterPosition(plugin.masters, master);
    DatabaseSource source(database, result.masterPosition);
    static_cast<IndexRewrites&>(result) = planIndexRewrites(fileName, plugin, source);
    result.output.assign(content.begin(), content.end());
    writeIndexRewrites(result.output, result.rewrites);
    return result;
}
