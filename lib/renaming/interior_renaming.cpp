#include "lib/renaming/interior_renaming.h"

#include "lib/database/cell_database.h"
#include "lib/files/patch_error.h"
#include "lib/database/sqlite_access.h"
#include "lib/files/text_conversion.h"
#include "lib/records/record_reader.h"

#include <algorithm>
#include <memory>
#include <optional>

std::string_view renameKindName(RenameKind kind)
{
    switch (kind) {
    case RenameKind::cell:
        return "cell";
    case RenameKind::pathGrid:
        return "path_grid";
    case RenameKind::door:
        return "door";
    case RenameKind::moveTarget:
        return "move_target";
    case RenameKind::travel:
        return "travel";
    case RenameKind::aiPackage:
        return "ai_package";
    case RenameKind::dialogueCell:
        return "dialogue_cell";
    case RenameKind::notCell:
        return "not_cell";
    case RenameKind::resultText:
        return "result_text";
    }
    return "unknown";
}

std::size_t RenameResult::count(RenameKind kind) const
{
    return std::size_t(std::count_if(renames.begin(), renames.end(), [&](const InteriorRename& rename) { return rename.kind == kind; }));
}

namespace {

constexpr std::size_t recordHeaderSize = 16;
constexpr std::size_t subrecordHeaderSize = 8;
// A condition of an INFO (SCVR): byte 0 its index, byte 1 its type, bytes 2-3 its function, byte 4
// the comparison, then the name it tests up to the end of the data. Type 'B' is "not in cell".
constexpr std::size_t conditionNameStart = 5;
constexpr std::uint8_t notCellCondition = 'B';

void appendU32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

std::string lowerText(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), lowerAscii);
    return lower;
}

bool isNameCharacter(std::uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0xC0;
}

// The [from, to) spans of the texts between double quotes, paired line by line: a script's quoted
// text ends at its line, so an unclosed quote does not swallow the lines after it.
std::vector<std::pair<std::size_t, std::size_t>> quotedTexts(std::span<const std::uint8_t> data)
{
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::optional<std::size_t> open;
    for (std::size_t at = 0; at < data.size(); ++at) {
        if (data[at] == '\r' || data[at] == '\n') {
            open.reset();
        } else if (data[at] == '"') {
            if (open)
                spans.push_back({*open, at});
            open = open ? std::nullopt : std::optional<std::size_t>(at + 1);
        }
    }
    return spans;
}

// Finds English interior names inside texts, as the game compares them: without regard to ASCII
// case, the longest name at a place, not inside a longer word.
class NameFinder {
public:
    explicit NameFinder(const InteriorNames& names)
    {
        for (const auto& [english, french] : names)
            if (!english.empty())
                byFirst_[std::uint8_t(lowerAscii(english[0]))].push_back(english);
        for (auto& list : byFirst_)
            std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    }

    // (offset in `data`, name) of every mention. In compiled data a name follows its length byte,
    // whatever that byte is.
    std::vector<std::pair<std::size_t, std::string>> find(std::span<const std::uint8_t> data, bool compiled) const
    {
        std::vector<std::pair<std::size_t, std::string>> found;
        for (std::size_t at = 0; at < data.size(); ++at) {
            if (!compiled && at > 0 && isNameCharacter(data[at - 1]))
                continue;
            for (const std::string& name : byFirst_[std::uint8_t(lowerAscii(char(data[at])))]) {
                if (at + name.size() > data.size())
                    continue;
                bool same = true;
                for (std::size_t i = 0; i < name.size() && same; ++i)
                    same = lowerAscii(char(data[at + i])) == lowerAscii(name[i]);
                if (!same || (at + name.size() < data.size() && isNameCharacter(data[at + name.size()]) &&
                              isNameCharacter(std::uint8_t(name.back()))))
                    continue;
                found.push_back({at, name});
                at += name.size() - 1;
                break;
            }
        }
        return found;
    }

private:
    std::vector<std::string> byFirst_[256];
};

// The table by its names' ASCII lower-case forms, for the texts that the game compares without
// regard to case. Of two names that differ only by case, the first in the table's order counts.
class CaseBlindNames {
public:
    explicit CaseBlindNames(const InteriorNames& names)
    {
        for (const auto& [english, french] : names)
            if (!english.empty())
                byLower_.emplace(lowerText(english), &french);
    }

    const std::string* frenchFor(std::string_view text) const
    {
        auto found = byLower_.find(lowerText(text));
        return found == byLower_.end() ? nullptr : found->second;
    }

    // Whether a non-empty `text` begins some name.
    bool beginsSome(std::string_view text) const
    {
        std::string lower = lowerText(text);
        auto next = byLower_.lower_bound(lower);
        return !lower.empty() && next != byLower_.end() && next->first.starts_with(lower);
    }

private:
    std::map<std::string, const std::string*> byLower_;
};

class Renamer {
public:
    Renamer(const std::string& fileName, std::span<const std::uint8_t> content, const InteriorNames& names)
        : reader_(fileName, content), content_(content), names_(names), caseBlind_(names), finder_(names)
    {
    }

    RenameResult run()
    {
        while (auto record = reader_.next()) {
            changes_.clear();
            std::size_t before = result_.renames.size();
            if (record->is("CELL"))
                renameCell(*record);
            else if (record->is("PGRD"))
                renamePathGrid(*record);
            else if (record->is("NPC_") || record->is("CREA"))
                renameActor(*record);
            else if (record->is("INFO"))
                renameInfo(*record);
            else if (record->is("SCPT"))
                findScriptMentions(*record);
            std::stable_sort(result_.renames.begin() + std::ptrdiff_t(before), result_.renames.end(),
                             [](const InteriorRename& a, const InteriorRename& b) { return a.offset < b.offset; });
            addEdits(*record);
        }
        sortEdits(result_.edits, content_.size());
        return std::move(result_);
    }

private:
    // A subrecord of the current record and its new data.
    struct Change {
        const Subrecord* subrecord = nullptr;
        std::vector<std::uint8_t> data;
    };

    // Renames the subrecord's zero-terminated name when the table holds it as it is.
    void renameExact(const Record& record, const Subrecord& subrecord, RenameKind kind)
    {
        std::string english = readText(subrecord.data);
        auto found = names_.find(english);
        if (found != names_.end() && found->second != english)
            replaceName(record, subrecord, kind, 0, english, found->second);
    }

    // Renames the zero-terminated name from byte `at` of the subrecord's data when it equals a name
    // of the table without regard to case. Returns false when it is no such name.
    bool renameCaseBlind(const Record& record, const Subrecord& subrecord, RenameKind kind, std::size_t at = 0)
    {
        std::string held = readText(subrecord.data.subspan(at));
        const std::string* french = caseBlind_.frenchFor(held);
        if (!french)
            return false;
        if (lowerText(*french) != lowerText(held))
            replaceName(record, subrecord, kind, at, held, *french);
        return true;
    }

    // The new data: the bytes before `at`, the French name, then what followed the old name (its
    // zero byte and any padding).
    void replaceName(const Record& record, const Subrecord& subrecord, RenameKind kind, std::size_t at, const std::string& held,
                     const std::string& french)
    {
        std::vector<std::uint8_t> data(subrecord.data.begin(), subrecord.data.begin() + std::ptrdiff_t(at));
        data.insert(data.end(), french.begin(), french.end());
        data.insert(data.end(), subrecord.data.begin() + std::ptrdiff_t(at + held.size()), subrecord.data.end());
        changes_.push_back({&subrecord, std::move(data)});
        result_.renames.push_back({kind, record.number, subrecord.offset, latin1ToUtf8(held), latin1ToUtf8(french)});
    }

    void renameCell(const Record& record)
    {
        const Subrecord* name = nullptr;
        std::optional<std::uint32_t> flags;
        bool inReferences = false, afterMove = false;
        for (const Subrecord& subrecord : record.subrecords) {
            bool moveTarget = afterMove;
            afterMove = subrecord.is("MVRF");
            if (subrecord.is("FRMR") || subrecord.is("MVRF") || subrecord.is("NAM0")) {
                inReferences = true;
            } else if (!inReferences && subrecord.is("NAME") && !name) {
                name = &subrecord;
            } else if (!inReferences && subrecord.is("DATA") && !flags) {
                if (subrecord.data.size() != 12)
                    throw reader_.error(record, subrecord, "holds " + std::to_string(subrecord.data.size()) + " bytes, not 12");
                flags = readU32(subrecord.data);
            } else if (inReferences && subrecord.is("DNAM")) {
                renameExact(record, subrecord, RenameKind::door);
            } else if (moveTarget && subrecord.is("CNAM")) {
                renameExact(record, subrecord, RenameKind::moveTarget);
            }
        }
        if (!flags)
            throw reader_.error(record, "the CELL record has no DATA subrecord before its references");
        if (name && (*flags & 0x01) != 0)
            renameExact(record, *name, RenameKind::cell);
    }

    void renamePathGrid(const Record& record)
    {
        bool interior = false;
        for (const Subrecord& subrecord : record.subrecords) {
            if (subrecord.is("DATA") && subrecord.data.size() >= 8)
                interior = readI32(subrecord.data, 0) == 0 && readI32(subrecord.data, 4) == 0;
            else if (subrecord.is("NAME") && interior)
                return renameExact(record, subrecord, RenameKind::pathGrid);
        }
    }

    // An NPC_'s or CREA's travel destinations (DODT, then DNAM for an interior) and the cells of its
    // escort and follow packages (AI_E or AI_F, then CNDT).
    void renameActor(const Record& record)
    {
        for (std::size_t i = 1; i < record.subrecords.size(); ++i) {
            const Subrecord& previous = record.subrecords[i - 1];
            const Subrecord& subrecord = record.subrecords[i];
            if (subrecord.is("DNAM") && previous.is("DODT"))
                renameExact(record, subrecord, RenameKind::travel);
            else if (subrecord.is("CNDT") && (previous.is("AI_E") || previous.is("AI_F")))
                renameExact(record, subrecord, RenameKind::aiPackage);
        }
    }

    void renameInfo(const Record& record)
    {
        std::string id;
        for (const Subrecord& subrecord : record.subrecords) {
            if (subrecord.is("INAM")) {
                id = latin1ToUtf8(readText(subrecord.data));
            } else if (subrecord.is("ANAM")) {
                if (!renameCaseBlind(record, subrecord, RenameKind::dialogueCell) && caseBlind_.beginsSome(readText(subrecord.data)))
                    result_.mentions.push_back({record.number, "INFO", id, "ANAM", subrecord.dataOffset(), latin1ToUtf8(readText(subrecord.data))});
            } else if (subrecord.is("SCVR")) {
                if (subrecord.data.size() > conditionNameStart && subrecord.data[1] == notCellCondition)
                    renameCaseBlind(record, subrecord, RenameKind::notCell, conditionNameStart);
            } else if (subrecord.is("BNAM")) {
                renameResultText(record, subrecord, id);
            }
        }
    }

    // Each quoted text of the result script that is a whole name gets the French name; the other
    // mentions of names stay and are reported.
    void renameResultText(const Record& record, const Subrecord& subrecord, const std::string& id)
    {
        std::span<const std::uint8_t> text = subrecord.data;
        std::vector<std::uint8_t> data;
        std::vector<std::pair<std::size_t, std::size_t>> renamed;
        std::size_t copied = 0;
        for (const auto& [from, to] : quotedTexts(text)) {
            std::string held(text.begin() + std::ptrdiff_t(from), text.begin() + std::ptrdiff_t(to));
            const std::string* french = caseBlind_.frenchFor(held);
            if (!french || lowerText(*french) == lowerText(held))
                continue;
            data.insert(data.end(), text.begin() + std::ptrdiff_t(copied), text.begin() + std::ptrdiff_t(from));
            data.insert(data.end(), french->begin(), french->end());
            copied = to;
            renamed.push_back({from, to});
            result_.renames.push_back({RenameKind::resultText, record.number, subrecord.offset, latin1ToUtf8(held), latin1ToUtf8(*french)});
        }
        for (const auto& [at, name] : finder_.find(text, false)) {
            bool inRenamed = std::any_of(renamed.begin(), renamed.end(), [&, at = at](const auto& span) { return at >= span.first && at < span.second; });
            if (!inRenamed)
                result_.mentions.push_back({record.number, "INFO", id, "BNAM", subrecord.dataOffset() + at, latin1ToUtf8(name)});
        }
        if (renamed.empty())
            return;
        data.insert(data.end(), text.begin() + std::ptrdiff_t(copied), text.end());
        changes_.push_back({&subrecord, std::move(data)});
    }

    void findScriptMentions(const Record& record)
    {
        std::string id;
        for (const Subrecord& subrecord : record.subrecords) {
            if (subrecord.is("SCHD"))
                id = latin1ToUtf8(readText(subrecord.data.first(std::min<std::size_t>(32, subrecord.data.size()))));
            if (!subrecord.is("SCTX") && !subrecord.is("SCDT"))
                continue;
            for (const auto& [at, name] : finder_.find(subrecord.data, subrecord.is("SCDT")))
                result_.mentions.push_back({record.number, "SCPT", id, std::string(subrecord.tag), subrecord.dataOffset() + at, latin1ToUtf8(name)});
        }
    }

    // One splice of each changed subrecord, and a write of the record's size when it changes.
    void addEdits(const Record& record)
    {
        std::ptrdiff_t growth = 0;
        for (Change& change : changes_) {
            const Subrecord& subrecord = *change.subrecord;
            std::vector<std::uint8_t> bytes(subrecord.tag.begin(), subrecord.tag.end());
            appendU32(bytes, std::uint32_t(change.data.size()));
            bytes.insert(bytes.end(), change.data.begin(), change.data.end());
            growth += std::ptrdiff_t(change.data.size()) - std::ptrdiff_t(subrecord.data.size());
            result_.edits.push_back({subrecord.offset, subrecordHeaderSize + subrecord.data.size(), std::move(bytes)});
        }
        if (growth == 0)
            return;
        std::vector<std::uint8_t> size;
        appendU32(size, std::uint32_t(std::ptrdiff_t(record.bytes.size() - recordHeaderSize) + growth));
        result_.edits.push_back({record.offset + 4, 4, std::move(size)});
    }

    RecordReader reader_;
    std::span<const std::uint8_t> content_;
    const InteriorNames& names_;
    CaseBlindNames caseBlind_;
    NameFinder finder_;
    std::vector<Change> changes_; // of the current record
    RenameResult result_;
};

std::string latin1FromUtf8(const std::string& utf8)
{
    std::string latin1;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        auto c = std::uint8_t(utf8[i]);
        if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size() && c <= 0xC3) {
            latin1 += char(((c & 0x1F) << 6) | (std::uint8_t(utf8[++i]) & 0x3F));
        } else {
            latin1 += char(c);
        }
    }
    return latin1;
}

} // namespace

RenameResult planRenames(const std::string& fileName, std::span<const std::uint8_t> content, const InteriorNames& names)
{
    return Renamer(fileName, content, names).run();
}

RenameResult renameInteriors(const std::string& fileName, std::span<const std::uint8_t> content, const InteriorNames& names)
{
    RenameResult result = planRenames(fileName, content, names);
    result.output = applyEdits(content, result.edits);
    return result;
}

InteriorNames readInteriorNames(SqliteConnection& database)
{
    InteriorNames names;
    auto tables = listTablesNow(database);
    if (std::find(tables.begin(), tables.end(), interiorNamesTable) == tables.end())
        return names;
    for (const auto& row : database.queryNow("SELECT en, fr FROM " + quoteIdentifier(interiorNamesTable))) {
        const auto* en = std::get_if<std::string>(&row.at("en"));
        const auto* fr = std::get_if<std::string>(&row.at("fr"));
        if (en && fr)
            names[latin1FromUtf8(*en)] = latin1FromUtf8(*fr);
    }
    return names;
}

std::function<std::vector<ByteEdit>(std::span<const std::uint8_t>)> renamesAsEdits(std::string input, InteriorNames names,
                                                                                   std::function<void(RenameResult)> planned)
{
    auto shared = std::make_shared<const InteriorNames>(std::move(names));
    return [input = std::move(input), shared, planned = std::move(planned)](std::span<const std::uint8_t> content) {
        RenameResult result;
        try {
            result = planRenames(input, content, *shared);
        } catch (const RecordError& error) {
            throw damagedFailure(input, error.offset(), error.what());
        }
        std::vector<ByteEdit> edits = result.edits;
        if (planned)
            planned(std::move(result));
        return edits;
    };
}
