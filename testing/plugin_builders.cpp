/*
 * Builds small plugin fragments for tests by handing the layout to the record writer, so that
 * tests can join them into whole files.
 */
#include "testing/plugin_builders.h"

Bytes bytes(std::string_view text)
{
    return textBytes(text);
}

// Taking `a` by value leaves the caller's bytes untouched and lets temporaries in a chain be moved
// along.
Bytes operator+(Bytes a, const Bytes& b)
{
    return joined(std::move(a), b);
}

Bytes u32(std::uint32_t value)
{
    return le32(value);
}

Bytes subrecord(std::string_view tag, const Bytes& data)
{
    return subrecordBytes(tag, data);
}

Bytes nameSubrecord(std::string_view text)
{
    Bytes out;
    RecordWriter(out).text("NAME", text);
    return out;
}

Bytes cellRecord(std::string_view name, const Bytes& references)
{
    const Bytes data = cellData(true);
    Bytes out;
    RecordWriter writer(out);
    writer.begin("CELL");
    writer.text("NAME", name);
    writer.sub("DATA", data.data(), data.size());
    // Appended to the writer's own buffer before end(), so that the references belong to the CELL
    // record.
    append(out, references);
    writer.end();
    return out;
}

// Bare subrecords without a record around them, meant for the `references` of cellRecord.
Bytes reference(std::uint32_t index, std::string_view id)
{
    Bytes out;
    RecordWriter writer(out);
    writer.subU32("FRMR", index);
    writer.text("NAME", id);
    writer.sub("DATA", 24);
    return out;
}

Bytes header()
{
    Bytes out;
    RecordWriter writer(out);
    writer.begin("TES3");
    writer.sub("HEDR", 300);
    writer.text("MAST", "Morrowind.esm");
    writer.sub("DATA", 8);
    writer.end();
    return out;
}
