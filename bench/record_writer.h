#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

// Appends TES3 records to a byte buffer. A record is its 4-byte type, a u32 size of the data that
// follows the 16-byte header, a u32 that is always 0, a u32 of flags, then its subrecords; a
// subrecord is a 4-byte tag, a u32 size and that many data bytes. All integers are little-endian.
class RecordWriter {
public:
    explicit RecordWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void begin(std::string_view type, std::uint32_t flags = 0)
    {
        assert(type.size() == 4 && start_ == npos && "one record at a time");
        start_ = out_.size();
        tag(type);
        u32(0);
        u32(0);
        u32(flags);
    }

    // Closes the record: its size becomes the length of the subrecords written since begin().
    void end()
    {
        assert(start_ != npos && "a record is open");
        patchU32(start_ + 4, std::uint32_t(out_.size() - start_ - 16));
        start_ = npos;
        ++records_;
    }

    // Opens a subrecord of `size` data bytes and returns the offset of its data, to be filled by the
    // caller (the buffer may move, so keep offsets, not pointers).
    std::size_t sub(std::string_view subTag, std::size_t size)
    {
        tag(subTag);
        u32(std::uint32_t(size));
        std::size_t at = out_.size();
        out_.resize(at + size);
        return at;
    }

    void sub(std::string_view subTag, const void* data, std::size_t size)
    {
        std::size_t at = sub(subTag, size);
        if (size > 0)
            std::memcpy(out_.data() + at, data, size);
    }

    // A text subrecord, with the terminating zero byte that most texts of the format carry.
    void text(std::string_view subTag, std::string_view value, bool zeroTerminated = true)
    {
        std::size_t at = sub(subTag, value.size() + (zeroTerminated ? 1 : 0));
        std::memcpy(out_.data() + at, value.data(), value.size());
        if (zeroTerminated)
            out_[at + value.size()] = 0;
    }

    // A text in a fixed-size field, padded with zeros (IDs inside NPCO, SCHD and the like).
    void fixedText(std::size_t at, std::string_view value, std::size_t width)
    {
        std::size_t n = value.size() < width ? value.size() : width - 1;
        std::memcpy(out_.data() + at, value.data(), n);
    }

    void subU32(std::string_view subTag, std::uint32_t value)
    {
        std::size_t at = sub(subTag, 4);
        patchU32(at, value);
    }

    void subF32(std::string_view subTag, float value)
    {
        std::size_t at = sub(subTag, 4);
        patchF32(at, value);
    }

    void patchU32(std::size_t at, std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            out_[at + i] = std::uint8_t(value >> (8 * i));
    }
    void patchF32(std::size_t at, float value)
    {
        std::uint32_t bits;
        std::memcpy(&bits, &value, 4);
        patchU32(at, bits);
    }

    std::vector<std::uint8_t>& buffer() { return out_; }
    std::size_t records() const { return records_; }

private:
    static constexpr std::size_t npos = std::size_t(-1);

    void tag(std::string_view value)
    {
        assert(value.size() == 4 && "tags have four characters");
        out_.insert(out_.end(), value.begin(), value.end());
    }
    void u32(std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            out_.push_back(std::uint8_t(value >> (8 * i)));
    }

    std::vector<std::uint8_t>& out_;
    std::size_t start_ = npos;
    std::size_t records_ = 0;
};
