#include "lib/run/record_run.h"

#include "lib/files/file_access.h"
#include "lib/files/patch_error.h"
#include "lib/files/text_conversion.h"

#include <unordered_map>

std::optional<std::uint32_t> newValueOf(const SourceAnswer& answer, const ReferenceQuery& query, const std::string& pluginPath,
                                        const std::string& cellLabel)
{
    switch (answer.kind) {
    case AnswerKind::rewrite:
        if (answer.newIndex == query.reference.frmr)
            return std::nullopt;
        return answer.newIndex;
    case AnswerKind::notBlob:
    case AnswerKind::wrongLength: {
        PatchFailure failure;
        failure.kind = answer.kind == AnswerKind::notBlob ? PatchErrorKind::type : PatchErrorKind::frLength;
        failure.input = pluginPath;
        failure.cell = cellLabel;
        failure.offset = query.reference.moved ? query.reference.moveOffset : query.reference.offset;
        failure.length = answer.length;
        failure.valueType = answer.valueType;
        throw PatchError(std::move(failure));
    }
    default:
        return std::nullopt;
    }
}

IndexRewrites planIndexRewrites(const std::string& pluginPath, const PluginCells& plugin, ReferenceSource& source,
                                const std::function<void(std::size_t cell)>& cellDone, std::size_t expected)
{
    IndexRewrites planned;
    planned.rewrites.reserve(expected);
    std::unordered_map<std::string, std::uint32_t> numbers;
    auto numberOf = [&](const std::string& utf8) {
        auto [slot, added] = numbers.try_emplace(utf8, std::uint32_t(planned.texts.size()));
        if (added)
            planned.texts.push_back(utf8);
        return slot->second;
    };
    // An ID is converted and looked up once for each text that holds it, not once per reference.
    std::unordered_map<const std::string*, std::uint32_t> idNumbers;
    auto idNumberOf = [&](const std::string& id) {
        auto [slot, added] = idNumbers.try_emplace(&id, 0);
        if (added)
            slot->second = numberOf(latin1ToUtf8(id));
        return slot->second;
    };
    for (std::size_t c = 0; c < plugin.cells.size(); ++c) {
        const CellRecord& cell = plugin.cells[c];
        std::optional<std::string> label; // made once a reference of the cell needs it
        auto labelOf = [&]() -> const std::string& {
            if (!label)
                label = source.cellLabel(cell);
            return *label;
        };
        std::optional<std::uint32_t> labelNumber;
        for (std::size_t r = 0; r < cell.references.size(); ++r) {
            const CellReference& reference = cell.references[r];
            const ReferenceQuery query{cell, c, reference, r};
            const SourceAnswer answer = source.answer(query);
            if (answer.kind == AnswerKind::ownReference)
                ++planned.ownLeftAlone;
            else if (answer.kind == AnswerKind::otherMaster)
                ++planned.otherMastersLeftAlone;
            const bool failing = answer.kind == AnswerKind::notBlob || answer.kind == AnswerKind::wrongLength;
            const std::optional<std::uint32_t> value = newValueOf(answer, query, pluginPath, failing ? labelOf() : std::string());
            if (!value)
                continue;
            IndexRewrite rewrite;
            rewrite.oldIndex = reference.frmr;
            rewrite.newIndex = *value;
            if (!labelNumber)
                labelNumber = numberOf(labelOf());
            rewrite.cell = *labelNumber;
            rewrite.objectId = idNumberOf(reference.id);
            if (reference.moved) { // its MVRF holds the FRMR's value, and comes first
                rewrite.offset = reference.moveOffset;
                rewrite.moved = true;
                planned.rewrites.push_back(rewrite);
                ++planned.moved;
            }
            rewrite.offset = reference.offset;
            rewrite.moved = false;
            planned.rewrites.push_back(rewrite);
            ++planned.rewritten;
        }
        if (cellDone)
            cellDone(c);
    }
    return planned;
}

void writeIndexRewrites(std::span<std::uint8_t> content, std::span<const IndexRewrite> rewrites)
{
    for (const IndexRewrite& rewrite : rewrites)
        for (std::size_t b = 0; b < 3; ++b)
            content[rewrite.offset + 8 + b] = std::uint8_t(rewrite.newIndex >> (8 * b));
}

void finishRecordRun(const InputFile& plugin, std::span<std::uint8_t> content, std::span<const IndexRewrite> rewrites,
                     std::span<const ByteEdit> edits, const std::string& outputPath, bool write, bool fsync)
{
    plugin.checkUnchanged();
    if (!write)
        return;
    if (sameFile(outputPath, plugin.path()))
        throw writeFailure(plugin.path(), outputPath, "it is the input file itself");
    WriteOptions options;
    options.input = plugin.path();
    options.fsync = fsync;
    writeIndexRewrites(content, rewrites);
    writeEditedReplacing(outputPath, content, edits, options);
}
