#include "lib/renaming/interior_renaming.h"

#include "lib/patcher/cell_database.h"
#include "lib/patcher/sqlite_access.h"
#include "lib/patcher/text_conversion.h"
#include "lib/records/record_reader.h"

#include <algorithm>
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
    }
    return "unknown";
}

std::size_t RenameResult::count(RenameKind kind) const
{
    return std::size_t(std::count_if(renames.begin(), renames.end(), [&](const InteriorRename& rename) { return rename.kind == kind; }));
}

namespace {

constexpr std::size_t recordHeaderSize = 16;

void appendU32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool isNameCharacter(std::uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0xC0;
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

class Renamer {
public:
    Renamer(const std::string& fileName, std::span<const std::uint8_t> content, const InteriorNames& names)
        : reader_(fileName, content), content_(content), names_(names), finder_(names)
    {
    }

    RenameResult run()
    {
        while (auto record = reader_.next()) {
            std::vector<std::optional<std::string>> replaced(record->subrecords.size()); // new names, one char per byte
            std::size_t before = result_.renames.size();
            if (record->is("CELL"))
                renameCell(*record, replaced);
            else if (record->is("PGRD"))
                renamePathGrid(*record, replaced);
            else if (record->is("SCPT") || record->is("INFO"))
                findMentions(*record);
            std::sort(result_.renames.begin() + std::ptrdiff_t(before), result_.renames.end(),
                      [](const InteriorRename& a, const InteriorRename& b) { return a.offset < b.offset; });
            write(*record, replaced);
        }
        return std::move(result_);
    }

private:
    const std::string* frenchFor(std::span<const std::uint8_t> data) const
    {
        auto found = names_.find(readText(data));
        return found == names_.end() ? nullptr : &found->second;
    }

    void rename(const Record& record, std::size_t i, RenameKind kind, std::vector<std::optional<std::string>>& replaced)
    {
        const Subrecord& subrecord = record.subrecords[i];
        const std::string* french = frenchFor(subrecord.data);
        if (!french)
            return;
        std::string english = readText(subrecord.data);
        if (*french == english)
            return;
        replaced[i] = *french;
        result_.renames.push_back({kind, record.number, subrecord.offset, latin1ToUtf8(english), latin1ToUtf8(*french)});
    }

    void renameCell(const Record& record, std::vector<std::optional<std::string>>& replaced)
    {
        std::optional<std::size_t> name;
        std::optional<std::uint32_t> flags;
        bool inReferences = false, afterMove = false;
        for (std::size_t i = 0; i < record.subrecords.size(); ++i) {
            const Subrecord& subrecord = record.subrecords[i];
            bool moveTarget = afterMove;
            afterMove = subrecord.is("MVRF");
            if (subrecord.is("FRMR") || subrecord.is("MVRF") || subrecord.is("NAM0")) {
                inReferences = true;
            } else if (!inReferences && subrecord.is("NAME") && !name) {
                name = i;
            } else if (!inReferences && subrecord.is("DATA") && !flags) {
                if (subrecord.data.size() != 12)
                    throw reader_.error(record, subrecord, "holds " + std::to_string(subrecord.data.size()) + " bytes, not 12");
                flags = readU32(subrecord.data);
            } else if (inReferences && subrecord.is("DNAM")) {
                rename(record, i, RenameKind::door, replaced);
            } else if (moveTarget && subrecord.is("CNAM")) {
                rename(record, i, RenameKind::moveTarget, replaced);
            }
        }
        if (!flags)
            throw reader_.error(record, "the CELL record has no DATA subrecord before its references");
        if (name && (*flags & 0x01) != 0)
            rename(record, *name, RenameKind::cell, replaced);
    }

    void renamePathGrid(const Record& record, std::vector<std::optional<std::string>>& replaced)
    {
        bool interior = false;
        for (std::size_t i = 0; i < record.subrecords.size(); ++i) {
            const Subrecord& subrecord = record.subrecords[i];
            if (subrecord.is("DATA") && subrecord.data.size() >= 8)
                interior = readI32(subrecord.data, 0) == 0 && readI32(subrecord.data, 4) == 0;
            else if (subrecord.is("NAME") && interior)
                return rename(record, i, RenameKind::pathGrid, replaced);
        }
    }

    void findMentions(const Record& record)
    {
        std::string id;
        for (const Subrecord& subrecord : record.subrecords) {
            if (subrecord.is("SCHD"))
                id = latin1ToUtf8(readText(subrecord.data.first(std::min<std::size_t>(32, subrecord.data.size()))));
            else if (subrecord.is("INAM"))
                id = latin1ToUtf8(readText(subrecord.data));
            bool text = record.is("SCPT") ? subrecord.is("SCTX") || subrecord.is("SCDT") : subrecord.is("BNAM");
            if (!text)
                continue;
            for (const auto& [at, name] : finder_.find(subrecord.data, subrecord.is("SCDT")))
                result_.mentions.push_back({record.number, std::string(record.type), id, std::string(subrecord.tag),
                                            subrecord.dataOffset() + at, latin1ToUtf8(name)});
        }
    }

    void write(const Record& record, const std::vector<std::optional<std::string>>& replaced)
    {
        auto& out = result_.output;
        if (std::none_of(replaced.begin(), replaced.end(), [](const auto& name) { return name.has_value(); })) {
            out.insert(out.end(), record.bytes.begin(), record.bytes.end());
            return;
        }
        std::size_t start = out.size();
        out.insert(out.end(), record.bytes.begin(), record.bytes.begin() + recordHeaderSize);
        for (std::size_t i = 0; i < record.subrecords.size(); ++i) {
            const Subrecord& subrecord = record.subrecords[i];
            if (!replaced[i]) {
                auto from = content_.begin() + std::ptrdiff_t(subrecord.offset);
                out.insert(out.end(), from, from + std::ptrdiff_t(8 + subrecord.data.size()));
                continue;
            }
            // The French name, then what followed the English one (its zero byte and any padding).
            std::size_t nameEnd = readText(subrecord.data).size();
            const std::string& french = *replaced[i];
            out.insert(out.end(), subrecord.tag.begin(), subrecord.tag.end());
            appendU32(out, std::uint32_t(french.size() + subrecord.data.size() - nameEnd));
            out.insert(out.end(), french.begin(), french.end());
            out.insert(out.end(), subrecord.data.begin() + std::ptrdiff_t(nameEnd), subrecord.data.end());
        }
        const auto size = std::uint32_t(out.size() - start - recordHeaderSize);
        for (int i = 0; i < 4; ++i)
            out[start + 4 + std::size_t(i)] = std::uint8_t(size >> (8 * i));
    }

    RecordReader reader_;
    std::span<const std::uint8_t> content_;
    const InteriorNames& names_;
    NameFinder finder_;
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

RenameResult renameInteriors(const std::string& fileName, std::span<const std::uint8_t> content, const InteriorNames& names)
{
    RenameResult result = Renamer(fileName, content, names).run();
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
