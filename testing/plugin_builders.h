#pragma once

#include "testing/record_writer.h"

#include <cstdint>
#include <string_view>

// Plugin bytes for tests in a few words, written by the one record writer (testing/record_writer.h).

using Bytes = ByteVector;

// Bytes from text, one byte per char.
Bytes bytes(std::string_view text);
Bytes operator+(Bytes a, const Bytes& b);
// A little-endian u32.
Bytes u32(std::uint32_t value);
// A subrecord: tag, u32 size, data.
Bytes subrecord(std::string_view tag, const Bytes& data);
// A NAME subrecord holding `text` and its terminating zero.
Bytes nameSubrecord(std::string_view text);
// A CELL record: "CELL", size, two zero words, then NAME and DATA subrecords and `references`.
Bytes cellRecord(std::string_view name, const Bytes& references = {});
// A reference: FRMR with `index`, then NAME with `id`, then DATA of 24 zero bytes.
Bytes reference(std::uint32_t index, std::string_view id);
// A minimal TES3 header record with one master, Morrowind.esm.
Bytes header();
