#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The plugin scanner: cuts a plugin file into objects before every occurrence of the 37 tags, and
// reads an object's name.

// The objects of one file: consecutive slices of the content that together give it back byte for
// byte. Slice 0 starts at offset 0; every other slice starts at an occurrence of one of the 37 tags.
// The list owns the content; a slice stays valid as long as the list.
class ObjectsList {
public:
    ObjectsList(std::vector<std::uint8_t> content, std::vector<std::size_t> cuts);

    std::size_t size() const { return cuts_.size() - 1; }
    std::span<const std::uint8_t> operator[](std::size_t index) const;
    std::size_t offsetOf(std::size_t index) const { return cuts_[index]; }
    // The whole content, the objects concatenated.
    std::span<const std::uint8_t> content() const { return content_; }
    // Writable access to the content, for rewriting index bytes in place (same length only).
    std::span<std::uint8_t> mutableContent() { return content_; }
    // Gives up the content (the objects concatenated, with any rewrites).
    std::vector<std::uint8_t> releaseContent() { return std::move(content_); }
    // The objects as separate byte sequences (for tests and tools; copies every byte).
    std::vector<std::vector<std::uint8_t>> copies() const;

private:
    std::vector<std::uint8_t> content_;
    std::vector<std::size_t> cuts_; // 0, every occurrence, the content's length
};

// The 37 tags that cut a plugin file, in table order.
extern const std::array<std::string_view, 37> tagTable;

// Cuts `content` at offset 0 and before every tag occurrence. A tag's own occurrences never
// overlap; occurrences of different tags may, and all cut. Never fails.
ObjectsList getObjectsList(std::vector<std::uint8_t> content);
// The same cuts, the content scanned in parts by up to `threads` threads.
ObjectsList getObjectsList(std::vector<std::uint8_t> content, std::size_t threads);
// The cut positions alone: 0, every occurrence, the content's length (0 twice when a tag starts the file).
std::vector<std::size_t> cutPositions(std::span<const std::uint8_t> content, std::size_t threads);

// What a cut starts: a CELL, a FRMR or another tag (or the start and the end of the file).
namespace CutKind {
inline constexpr std::uint8_t other = 0, cell = 1, reference = 2;
}

// Only the first object can be short and still be the start of the file; any later one was cut
// short by an overlapping tag and begins with no tag: it is copied.
inline constexpr std::size_t shortestRecord = 4;
// A reference's index bytes are bytes 8 to 10 of its FRMR.
inline constexpr std::size_t shortestReference = 11;

// The scan of a file that is never held whole: it is read in chunks, each chunk with the (up to)
// three bytes after it, and each chunk's positions are scanned as soon as it is read. The file is
// split in parts (part k starts at size * k / parts); the chunks of one part are scanned in order by
// one thread, the parts on any threads. Gives the cut positions of one pass and the kind of each.
class ChunkScan {
public:
    ChunkScan(std::size_t size, std::size_t parts);
    std::size_t parts() const { return parts_.size(); }
    std::size_t begin(std::size_t part) const;
    // Scans the positions [offset, offset + count) of `part`; `bytes` is the file from `offset` on,
    // count + 3 bytes long, or to the file's end.
    void scan(std::size_t part, std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t count);
    // Once every position is scanned: the cut positions; `kinds` gets the kind of each.
    std::vector<std::size_t> finish(std::vector<std::uint8_t>& kinds);
    // The cuts `part` has had so far, but those of "APPA", in order, and the kind of each.
    std::span<const std::size_t> cutsIn(std::size_t part) const { return parts_[part].cuts; }
    std::span<const std::uint8_t> kindsIn(std::size_t part) const { return parts_[part].kinds; }

private:
    struct Part {
        std::vector<std::size_t> cuts;   // every tag but APPA
        std::vector<std::uint8_t> kinds; // of each of those
        std::vector<std::size_t> appa;   // every APPA, before the overlap rule
    };
    std::size_t size_;
    std::vector<Part> parts_;
};

// The scan of a content in parts (part k is [size * k / parts, size * (k + 1) / parts)), in any order
// and on any threads, merged into the cut positions of one pass: a part can be scanned as soon as its
// own bytes are there, while others are still being read.
class PartScan {
public:
    PartScan(std::size_t size, std::size_t parts);
    std::size_t parts() const { return found_.size(); }
    std::size_t begin(std::size_t part) const;
    // Finds the tags that start in the part and end in it. Reads only the part's bytes; parts may be
    // scanned at the same time.
    void scanInside(std::span<const std::uint8_t> content, std::size_t part);
    // Once every part is scanned: the tags across the parts' borders, then the cut positions.
    std::vector<std::size_t> finish(std::span<const std::uint8_t> content);

private:
    std::size_t size_;
    std::vector<std::vector<std::size_t>> found_; // per part, every tag but APPA
    std::vector<std::vector<std::size_t>> appa_;  // per part, every APPA, before the overlap rule
};

// The data of the first NAME subrecord of `object` without its last byte, one character per byte
// (ISO 8859-1, held here as one char per byte), each "'" replaced by "%". The empty text when there
// is no NAME, fewer than eight bytes from it to the end, a size of 0, or data past the end.
std::string getName(std::span<const std::uint8_t> object);

// The name under which the byte-level patch looks up a cell: it cuts the file before every
// occurrence of one of its 37 tags and reads the first NAME subrecord of the piece that begins with
// the CELL record (getName: the NAME data without its last byte, each "'" as "%"), then takes the
// bytes as ISO 8859-1. The cell database names its tables the same way, stored as UTF-8.
//
// The piece ends at the first tag occurrence after the record's start, so a name that itself holds
// an upper-case tag (a cell named "Old DOOR Cellar") is cut inside its NAME and reads as the empty
// text. `recordBytes` is the whole CELL record.
std::string cellTableName(std::span<const std::uint8_t> recordBytes);
