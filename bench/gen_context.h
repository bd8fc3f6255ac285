#pragma once

#include "bench/gen_random.h"
#include "bench/gen_text.h"
#include "bench/plugin_gen.h"
#include "testing/record_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// What the parts of the generator share while they write one plugin: the random source, the
// texts, the scale of the counts, and the IDs written so far, which later records refer to.
struct GenContext {
    explicit GenContext(const GenOptions& generatorOptions)
        : options(generatorOptions), rng(generatorOptions.seed * 0x2545F4914F6CDD1Dull + 1), text(rng),
          scale(generatorOptions.sizeMib / fullSizeMib), noiseSeed(rng.next())
    {
    }
    GenContext(const GenContext&) = delete;
    GenContext& operator=(const GenContext&) = delete;

    // The counts of the parts are those of a 100 MiB plugin; smaller and larger ones scale them.
    static constexpr double fullSizeMib = 100.0;
    std::size_t count(double per100, std::size_t minimum = 1) const
    {
        return std::max(minimum, std::size_t(std::llround(per100 * scale)));
    }

    std::string_view pick(const std::vector<std::string>& pool) { return pool[rng.next() % pool.size()]; }

    // Fills a data block with what such blocks hold: small integers, floats and zeros.
    void plausible(std::vector<std::uint8_t>& buffer, std::size_t at, std::size_t size)
    {
        std::size_t i = 0;
        for (; i + 4 <= size; i += 4) {
            double kind = rng.uniform();
            std::uint32_t value = 0;
            if (kind >= 0.3 && kind < 0.7)
                value = std::uint32_t(rng.range(1, 200));
            else if (kind >= 0.7) {
                float f = float(rng.real(0.1, 500.0));
                std::memcpy(&value, &f, 4);
            }
            for (int b = 0; b < 4; ++b)
                buffer[at + i + b] = std::uint8_t(value >> (8 * b));
        }
        for (; i < size; ++i)
            buffer[at + i] = std::uint8_t(rng.range(0, 100));
    }
    void plausibleSub(RecordWriter& w, std::string_view tag, std::size_t size)
    {
        std::size_t at = w.sub(tag, size);
        plausible(w.buffer(), at, size);
    }
    void idSub(RecordWriter& w, std::string_view tag, std::string_view id, std::size_t width)
    {
        std::size_t at = w.sub(tag, width);
        w.fixedText(at, id, width);
    }

    GenOptions options;
    Rng rng;
    TextMaker text;
    double scale;
    std::uint64_t noiseSeed;

    std::vector<std::string> staticIds, itemIds, doorIds, lightIds, containerIds, actorIds;
    std::vector<std::string> scriptIds, soundIds, spellIds;
    std::vector<std::string> interiors; // the interior cells' names, for door destinations
};

// The records that define objects (statics, items, persons, scripts, books...), in the order the
// game's editor writes their types; they fill the ID pools that references use.
void writeDefinitions(GenContext& g, RecordWriter& w);
void writeBook(GenContext& g, RecordWriter& w, std::string_view id, std::string_view title, std::string_view text);
void writeSoundGenerators(GenContext& g, RecordWriter& w);
// Topics, greetings and journals with their responses.
void writeDialogue(GenContext& g, RecordWriter& w);

// The LAND record of the exterior cell at (cellX, cellY): heights, normals, colours and textures
// of a smooth landscape that runs on across neighbouring cells.
void writeLand(GenContext& g, RecordWriter& w, int cellX, int cellY);

struct PathGridSpot {
    std::string cell;
    int x;
    int y;
};
void writePathGrid(GenContext& g, RecordWriter& w, const PathGridSpot& spot);
