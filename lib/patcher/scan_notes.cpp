/*
 * Keeps what is needed from the FRMR and CELL objects of a file while its bytes are at hand, so
 * that a cell's name can be given later without them. note() fills one part from a run of cuts and
 * kinds, join() merges the parts in order, and nameOf() answers from the notes once the object's
 * length is known.
 */
#include "lib/patcher/scan_notes.h"

#include "lib/patcher/plugin_scanner.h"

#include <algorithm>

void ScanNotes::join()
{
    std::size_t references = 0, cells = 0, texts = 0;
    for (const auto& part : parts) {
        references += part.references.size();
        cells += part.cells.size();
        texts += part.texts.size();
    }
    all.references.reserve(references);
    all.cells.reserve(cells);
    all.texts.reserve(texts);
    for (auto& part : parts) {
        all.references.insert(all.references.end(), part.references.begin(), part.references.end());
        // Taken before this part's texts are appended: with 10 characters already joined, a cell's
        // text at 4 moves to 14. `none` is left alone, since shifted it would look like a real
        // offset.
        const std::size_t base = all.texts.size();
        for (Cell cell : part.cells) {
            if (cell.text != none)
                cell.text = std::uint32_t(cell.text + base);
            all.cells.push_back(cell);
        }
        all.texts += part.texts;
        part = Part{};
    }
    std::vector<Part>().swap(parts);
}

// `cuts` must ascend and start no earlier than `offset`, the file position of bytes[0], or the
// subtractions below wrap.
void ScanNotes::note(Part& part, std::span<const std::size_t> cuts, std::span<const std::uint8_t> kinds, std::span<const std::uint8_t> bytes,
                     std::size_t offset)
{
    static constexpr std::uint8_t nameTag[] = {'N', 'A', 'M', 'E'};
    for (std::size_t k = 0; k < cuts.size(); ++k) {
        const std::size_t at = cuts[k] - offset;
        if (kinds[k] == CutKind::reference) {
            // Bytes missing at the end count as zero, so a reference always adds one value and the
            // values stay in the order of the cuts.
            std::uint32_t value = 0;
            for (std::size_t b = 0; b < 4 && at + 8 + b < bytes.size(); ++b)
                value |= std::uint32_t(bytes[at + 8 + b]) << (8 * b);
            part.references.push_back(value);
        } else if (kinds[k] == CutKind::cell) {
            // The object ends at the next cut at the latest (an "APPA" one may end it sooner).
            Cell cell;
            const std::size_t until = k + 1 < cuts.size() ? cuts[k + 1] - offset : bytes.size();
            const std::size_t searched = std::min<std::size_t>(until - at, none - 1);
            auto from = bytes.begin() + std::ptrdiff_t(at);
            auto found = std::search(from, from + std::ptrdiff_t(searched), std::begin(nameTag), std::end(nameTag));
            cell.searched = std::uint32_t(searched);
            if (found != from + std::ptrdiff_t(searched)) {
                const std::size_t s = std::size_t(found - from);
                cell.nameAt = std::uint32_t(s);
                if (s + 8 <= searched) {
                    cell.size = std::uint32_t(bytes[at + s + 4]) | std::uint32_t(bytes[at + s + 5]) << 8 |
                                std::uint32_t(bytes[at + s + 6]) << 16 | std::uint32_t(bytes[at + s + 7]) << 24;
                    // With NAME at 20 and size 5 this needs 32 searched bytes: 28 to 31 are
                    // copied, and the last data byte, at 32, is dropped anyway.
                    if (cell.size > 0 && s + 7 + std::uint64_t(cell.size) <= searched && part.texts.size() < none - cell.size) {
                        cell.text = std::uint32_t(part.texts.size());
                        // (Each part's texts stay far below 4 GiB: a part is 1 MiB.)
                        part.texts.append(reinterpret_cast<const char*>(bytes.data() + at + s + 8), cell.size - 1);
                    }
                }
            }
            part.cells.push_back(cell);
        }
    }
}

// `length` is the object's final length, which may differ from what note() searched. The answers
// follow getName() on that many bytes; no value means the notes can't tell, the empty text that
// the name is empty or absent.
std::optional<std::string> ScanNotes::nameOf(const Part& part, const Cell& cell, std::size_t length)
{
    if (cell.nameAt == none)
        return cell.searched >= length ? std::optional<std::string>(std::string()) : std::nullopt;
    const std::size_t s = cell.nameAt;
    if (s + 4 > length || s + 7 >= length)
        return std::string();
    if (s + 8 > cell.searched)
        return std::nullopt;
    if (cell.size == 0 || s + 7 + std::uint64_t(cell.size) > length)
        return std::string();
    // The name fits the object but was not stored, for example because it ran past the searched
    // bytes: NAME at 20, size 40, 50 searched, length 80.
    if (cell.text == none)
        return std::nullopt;
    std::string name = part.texts.substr(cell.text, cell.size - 1);
    std::replace(name.begin(), name.end(), '\'', '%');
    return name;
}
