#include "cli/strict_patch.h"

#include "lib/patcher/cell_database.h"
#include "lib/patcher/patch_error.h"
#include "lib/patcher/sqlite_access.h"
#include "lib/patcher/text_conversion.h"
#include "cli/builders/cell_names.h"
#include "lib/records/plugin_cells.h"
#include "lib/records/record_reader.h"

#include <unordered_set>

namespace {

std::unordered_set<std::string> tableNames(SqliteConnection& database)
{
    auto listed = listTablesNow(database);
    return {listed.begin(), listed.end()};
}

// The NAME of the reference whose FRMR is subrecord `from` (or the next FRMR's, for an MVRF).
std::string objectIdAfter(const Record& record, std::size_t from)
{
    bool seenFrmr = record.subrecords[from].is("FRMR");
    for (std::size_t i = from + 1; i < record.subrecords.size(); ++i) {
        const Subrecord& subrecord = record.subrecords[i];
        if (subrecord.is("FRMR")) {
            if (seenFrmr)
                return {};
            seenFrmr = true;
        } else if (subrecord.is("MVRF") || subrecord.is("NAM0")) {
            if (seenFrmr)
                return {};
        } else if (subrecord.is("NAME") && seenFrmr) {
            return latin1ToUtf8(readText(subrecord.data));
        }
    }
    return {};
}

class StrictPatcher {
public:
    StrictPatcher(const std::string& fileName, std::span<const std::uint8_t> content, SqliteConnection& database,
                  std::string_view master)
        : fileName_(fileName), content_(content), reader_(fileName, content), lookup_(database), tables_(tableNames(database)),
          master_(master)
    {
    }

    StrictPatchResult run()
    {
        while (auto record = reader_.next()) {
            if (record->number == 0)
                result_.masterPosition = masterPosition(mastersOf(*record), master_);
            else if (record->is("CELL"))
                patchCell(*record);
        }
        result_.output = applyEdits(content_, result_.edits);
        return std::move(result_);
    }

private:
    void patchCell(const Record& record)
    {
        std::string cell = cellTableName(record.bytes);
        bool known = tables_.contains(cell);
        for (std::size_t i = 0; i < record.subrecords.size(); ++i) {
            const Subrecord& subrecord = record.subrecords[i];
            bool frmr = subrecord.is("FRMR");
            if (!frmr && !subrecord.is("MVRF"))
                continue;
            if (subrecord.data.size() != 4)
                throw reader_.error(record, subrecord, "holds " + std::to_string(subrecord.data.size()) + " bytes, not 4");
            if (!known)
                continue;
            std::uint32_t value = readU32(subrecord.data);
            auto fr = find(cell, value, record, subrecord);
            if (!fr)
                continue;
            std::uint8_t masterByte = std::uint8_t(value >> 24);
            if (masterByte == 0 || masterByte != result_.masterPosition) {
                if (frmr)
                    ++(masterByte == 0 ? result_.ownLeftAlone : result_.otherMastersLeftAlone);
                continue;
            }
            std::uint32_t rewritten = (value & 0xFF000000u) | *fr;
            ByteEdit& edit = result_.edits.emplace_back();
            edit.offset = subrecord.dataOffset();
            edit.length = 3;
            for (std::size_t b = 0; b < 3; ++b)
                edit.bytes.push_back(std::uint8_t(*fr >> (8 * b)));
            ++(frmr ? result_.rewritten : result_.moved);
            result_.rewrites.push_back({cell, objectIdAfter(record, i), std::string(subrecord.tag), subrecord.offset, value, rewritten});
        }
    }

    // The new low 24 bits when the cell's table has a row that changes them.
    std::optional<std::uint32_t> find(const std::string& cell, std::uint32_t value, const Record& record, const Subrecord& subrecord)
    {
        std::array<std::uint8_t, 3> index{std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16)};
        const FrValue* fr = lookup_.find(lookup_.prepare(cell), index);
        if (!fr)
            return std::nullopt;
        const RowVerdict verdict = verdictOf(*fr, index, value);
        if (verdict.kind == RowVerdict::Kind::notBlob || verdict.kind == RowVerdict::Kind::wrongLength) {
            // The database's path is the caller's to add.
            PatchFailure failure;
            failure.kind = verdict.kind == RowVerdict::Kind::notBlob ? PatchErrorKind::type : PatchErrorKind::frLength;
            failure.input = fileName_;
            failure.cell = cell;
            failure.offset = subrecord.offset;
            failure.length = fr->length;
            failure.valueType = fr->type == FrValue::Type::text ? "a text" : fr->type == FrValue::Type::integer ? "an integer"
                              : fr->type == FrValue::Type::real ? "a real number" : "null";
            (void)record;
            throw PatchError(std::move(failure));
        }
        if (verdict.kind == RowVerdict::Kind::keep)
            return std::nullopt;
        return verdict.newIndex & 0xFFFFFFu;
    }

    std::string fileName_;
    std::span<const std::uint8_t> content_;
    RecordReader reader_;
    CellLookup lookup_;
    std::unordered_set<std::string> tables_;
    std::string master_;
    StrictPatchResult result_;
};

} // namespace

StrictPatchResult strictPatch(const std::string& fileName, std::span<const std::uint8_t> content, SqliteConnection& database,
                              std::string_view master)
{
    return StrictPatcher(fileName, content, database, master).run();
}
