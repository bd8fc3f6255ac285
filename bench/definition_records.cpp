/*
 * Writes the object definitions, sound generators and dialogue of a generated plugin as TES3
 * records with random but plausible content. Each record is opened with begin, filled with
 * subrecords and closed with end. The IDs made on the way go into the pools in GenContext and
 * later records pick from them, so writeDefinitions has to run before writeSoundGenerators and
 * writeDialogue if these are to name its sounds and actors. Choices come from the shared random
 * source, so an added or removed draw changes the records that follow for the same seed.
 */
#include "bench/gen_context.h"

#include <array>

// Record layouts follow the public notes on the TES3 format: each record's subrecords in the order
// the game's editor writes them, fixed-size data blocks at their known sizes (NPDT 52 bytes for
// persons and 96 for creatures, SCHD 52, FADT 240, ENAM 24, NPCO 36 and so on).

namespace {

std::string lowerCase(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return lower;
}

// One row of the item table, from which items() writes a whole record type. per100 is the count
// for a 100 MiB plugin: at 50 MiB, 3000 statics become 1500, and count() keeps at least one of a
// type however small the plugin.
struct ItemKind {
    std::string_view type;
    std::string_view dataTag; // empty: no data block
    std::size_t dataSize;
    double per100;
    bool fullName;
    bool icon;
};

// In the order the game's editor writes the types.
constexpr std::array<ItemKind, 14> itemKinds = {{
    {"STAT", "", 0, 3000, false, false},
    {"DOOR", "", 0, 300, true, false},
    {"MISC", "MCDT", 12, 800, true, true},
    {"WEAP", "WPDT", 32, 150, true, true},
    {"BODY", "BYDT", 4, 50, true, false},
    {"LIGH", "LHDT", 24, 300, true, true},
    {"ARMO", "AODT", 24, 150, true, true},
    {"CLOT", "CTDT", 12, 100, true, true},
    {"REPA", "RIDT", 16, 20, true, true},
    {"ACTI", "", 0, 300, true, false},
    {"APPA", "AADT", 16, 20, true, true},
    {"PROB", "PBDT", 16, 20, true, true},
    {"INGR", "IRDT", 56, 60, true, true},
    {"ALCH", "ALDT", 12, 100, true, true},
}};

// Adds one NPCO block to the open record: a four-byte count from 1 to 5, then the item's ID in a
// 32-byte field, 36 bytes in all. The fixed ID is used as long as itemIds is empty.
void inventoryItem(GenContext& g, RecordWriter& w)
{
    std::size_t at = w.sub("NPCO", 36);
    w.patchU32(at, std::uint32_t(g.rng.range(1, 5)));
    w.fixedText(at + 4, g.itemIds.empty() ? "misc_com_bottle_01" : g.pick(g.itemIds), 32);
}

void gameSettings(GenContext& g, RecordWriter& w)
{
    for (std::size_t i = 0, n = g.count(40); i < n; ++i) {
        w.begin("GMST");
        if (g.rng.chance(0.5)) {
            // The prefix goes with the value that follows, "s" for the text in STRV and "i" for
            // the integer in INTV. The index at the end keeps the names distinct, since the cut
            // names can repeat.
            w.text("NAME", "s" + g.text.personName().substr(0, 6) + std::to_string(i), false);
            w.text("STRV", g.text.prose(30), false);
        } else {
            w.text("NAME", "i" + g.text.personName().substr(0, 6) + std::to_string(i), false);
            w.subU32("INTV", std::uint32_t(g.rng.range(0, 1000)));
        }
        w.end();
    }
}

void globals(GenContext& g, RecordWriter& w)
{
    for (std::size_t i = 0, n = g.count(100); i < n; ++i) {
        w.begin("GLOB");
        w.text("NAME", g.text.scriptId());
        static constexpr char kinds[] = {'s', 'l', 'f'};
        w.sub("FNAM", &kinds[g.rng.range(0, 2)], 1);
        w.subF32("FLTV", float(g.rng.range(0, 100)));
        w.end();
    }
}

void classes(GenContext& g, RecordWriter& w)
{
    for (std::size_t i = 0, n = g.count(20); i < n; ++i) {
        w.begin("CLAS");
        std::string name = g.text.personName() + " Adept";
        w.text("NAME", name);
        w.text("FNAM", name);
        g.plausibleSub(w, "CLDT", 60);
        w.text("DESC", g.text.prose(120), false);
        w.end();
    }
}

void factions(GenContext& g, RecordWriter& w)
{
    for (std::size_t i = 0, n = g.count(15); i < n; ++i) {
        w.begin("FACT");
        std::string name = g.text.personName() + " Guild";
        w.text("NAME", name);
        w.text("FNAM", name);
        for (int rank = 0; rank < 10; ++rank)
            g.idSub(w, "RNAM", g.text.personName(), 32);
        g.plausibleSub(w, "FADT", 240);
        for (int r = 0, reactions = int(g.rng.range(1, 8)); r < reactions; ++r) {
            w.text("ANAM", g.text.faction());
            // A negative reaction is stored in two's complement: -3 becomes 0xFFFFFFFD.
            w.subU32("INTV", std::uint32_t(g.rng.range(-3, 3)));
        }
        w.end();
    }
}

void races(GenContext& g, RecordWriter& w)
{
    for (std::size_t i = 0, n = g.count(4); i < n; ++i) {
        w.begin("RACE");
        w.text("NAME", g.text.personName());
        w.text("FNAM", g.text.personName());
        g.plausibleSub(w, "RADT", 140);
        for (int s = 0, powers = int(g.rng.range(1, 4)); s < powers; ++s)
            g.idSub(w, "NPCS", g.text.scriptId(), 32);
        w.text("DESC", g.text.prose(200), false);
        w.end();
    }
}

void sounds(GenContext& g, RecordWriter& w)
{
    for (std::size_t i = 0, n = g.count(100); i < n; ++i) {
        std::string id = g.text.personName() + " Sound";
        // Regions, doors and sound generators pick from this pool, so sounds must be written
        // before them.
        g.soundIds.push_back(id);
        w.begin("SOUN");
        w.text("NAME", id);
        w.text("FNAM", "Fx\\" + g.text.personId(g.text.personName()) + ".wav");
        std::uint8_t data[3] = {std::uint8_t(g.rng.range(100, 255)), 0, std::uint8_t(g.rng.range(0, 255))};
        w.sub("DATA", data, 3);
        w.end();
    }
}

void scripts(GenContext& g, RecordWriter& w)
{
    for (std::size_t i = 0, n = g.count(700); i < n; ++i) {
        std::string id = g.text.scriptId();
        g.scriptIds.push_back(id);
        std::vector<std::string> locals;
        std::string source = g.text.scriptSource(id, locals);
        std::string names;
        // Joins the names with a zero byte after each one, the last included: doOnce, state and
        // timer give 7 + 6 + 6 = 19 bytes, the length stored at offset 48 of SCHD.
        for (const auto& local : locals)
            names += local + '\0';
        // Sizes the made-up code at two fifths of the source, so 1000 characters give 400 bytes.
        // The same figure goes into SCHD and sets the length of SCDT, and the two must agree.
        std::size_t compiled = source.size() * 2 / 5;

        w.begin("SCPT");
        std::size_t at = w.sub("SCHD", 52);
        w.fixedText(at, id, 32);
        // The three counts must match the variables that scriptSource declares: doOnce and state
        // are shorts, timer is a float. A variable added there has to be counted here.
        w.patchU32(at + 32, 2); // shorts
        w.patchU32(at + 36, 0); // longs
        w.patchU32(at + 40, 1); // floats
        w.patchU32(at + 44, std::uint32_t(compiled));
        w.patchU32(at + 48, std::uint32_t(names.size()));
        w.text("SCVR", names, false);
        // Compiled code: two-byte opcodes with small operands.
        std::size_t code = w.sub("SCDT", compiled);
        // Data blocks are reached by offset into the buffer, not by pointer, because a later
        // subrecord can make the vector move its storage.
        auto& b = w.buffer();
        for (std::size_t k = 0; k < compiled; ++k)
            b[code + k] = std::uint8_t(k % 2 == 0 ? g.rng.range(0, 40) : g.rng.range(0, 255));
        w.text("SCTX", source, false);
        w.end();
    }
}

void regions(GenContext& g, RecordWriter& w)
{
    for (std::size_t i = 0, n = g.count(10); i < n; ++i) {
        w.begin("REGN");
        w.text("NAME", std::string(g.text.region()) + std::to_string(i));
        w.text("FNAM", g.text.region());
        g.plausibleSub(w, "WEAT", 8);
        w.text("BNAM", g.text.creatureId());
        w.subU32("CNAM", std::uint32_t(g.rng.next() & 0xFFFFFF));
        for (int s = 0, count = int(g.rng.range(2, 8)); s < count; ++s) {
            // 33 bytes: the sound's name in a 32-byte field, then one byte from 1 to 50.
            std::size_t at = w.sub("SNAM", 33);
            w.fixedText(at, g.soundIds.empty() ? "Wind" : g.pick(g.soundIds), 32);
            w.buffer()[at + 32] = std::uint8_t(g.rng.range(1, 50));
        }
        w.end();
    }
}

void landTextures(GenContext& g, RecordWriter& w)
{
    for (std::size_t i = 0, n = g.count(40); i < n; ++i) {
        w.begin("LTEX");
        w.text("NAME", g.text.personId(g.text.personName()));
        w.subU32("INTV", std::uint32_t(i));
        w.text("DATA", "tx_" + g.text.personId(g.text.personName()) + ".tga");
        w.end();
    }
}

// Writes the records of one type as its ItemKind row describes, and puts their IDs into the pools.
// STAT, DOOR and LIGH have pools of their own, BODY has none, and the other types share itemIds,
// from which inventories and levelled item lists are drawn.
void items(GenContext& g, RecordWriter& w, const ItemKind& kind)
{
    for (std::size_t i = 0, n = g.count(kind.per100); i < n; ++i) {
        std::string id = g.text.objectId();
        if (kind.type == "STAT")
            g.staticIds.push_back(id);
        else if (kind.type == "DOOR")
            g.doorIds.push_back(id);
        else if (kind.type == "LIGH")
            g.lightIds.push_back(id);
        else if (kind.type != "BODY")
            g.itemIds.push_back(id);

        w.begin(kind.type, g.rng.chance(0.02) ? 0x400 : 0); // now and then a persistent one
        w.text("NAME", id);
        w.text("MODL", g.text.modelPath(id));
        if (kind.fullName)
            w.text("FNAM", g.text.personName());
        if (!kind.dataTag.empty())
            g.plausibleSub(w, kind.dataTag, kind.dataSize);
        if (kind.icon)
            w.text("ITEX", g.text.iconPath(id));
        if (kind.type == "ALCH")
            for (int e = 0, effects = int(g.rng.range(1, 3)); e < effects; ++e)
                g.plausibleSub(w, "ENAM", 24);
        if (kind.type == "DOOR") {
            w.text("SNAM", g.soundIds.empty() ? "Door Open" : g.pick(g.soundIds));
            w.text("ANAM", g.soundIds.empty() ? "Door Close" : g.pick(g.soundIds));
        }
        // pick divides by the pool's size, so a pool has to be tested for emptiness before it is
        // used. The test comes first, so with no scripts the chance isn't drawn either.
        if (!g.scriptIds.empty() && g.rng.chance(0.05))
            w.text("SCRI", g.pick(g.scriptIds));
        w.end();
    }
}

void containers(GenContext& g, RecordWriter& w)
{
    for (std::size_t i = 0, n = g.count(300); i < n; ++i) {
        std::string id = "contain_" + g.text.personId(g.text.personName());
        g.containerIds.push_back(id);
        w.begin("CONT");
        w.text("NAME", id);
        w.text("MODL", g.text.modelPath(id));
        w.text("FNAM", "Chest");
        w.subF32("CNDT", float(g.rng.range(50, 500)));
        w.subU32("FLAG", 8);
        for (int k = 0, items = int(g.rng.range(0, 8)); k < items; ++k)
            inventoryItem(g, w);
        w.end();
    }
}

// Serves both spells and enchantments. Those of type SPEL get a displayed name and go into
// spellIds, which persons draw from; the others get neither. Both end with one to three effects of
// 24 bytes.
void spells(GenContext& g, RecordWriter& w, std::string_view type)
{
    for (std::size_t i = 0, n = g.count(type == "SPEL" ? 150 : 60); i < n; ++i) {
        std::string id = g.text.personId(g.text.personName()) + (type == "SPEL" ? "_spell" : "_en");
        w.begin(type);
        w.text("NAME", id);
        if (type == "SPEL") {
            g.spellIds.push_back(id);
            w.text("FNAM", g.text.personName());
            g.plausibleSub(w, "SPDT", 12);
        } else {
            g.plausibleSub(w, "ENDT", 16);
        }
        for (int e = 0, effects = int(g.rng.range(1, 3)); e < effects; ++e)
            g.plausibleSub(w, "ENAM", 24);
        w.end();
    }
}

void creatures(GenContext& g, RecordWriter& w)
{
    for (std::size_t i = 0, n = g.count(200); i < n; ++i) {
        // The creature names are few and repeat, so the index keeps the IDs apart: the first may
        // be "mudcrab_0".
        std::string id = g.text.creatureId() + "_" + std::to_string(i);
        g.actorIds.push_back(id);
        w.begin("CREA");
        w.text("NAME", id);
        w.text("MODL", g.text.modelPath(id));
        w.text("FNAM", g.text.personName());
        g.plausibleSub(w, "NPDT", 96);
        w.subU32("FLAG", 0x48);
        if (!g.scriptIds.empty() && g.rng.chance(0.1))
            w.text("SCRI", g.pick(g.scriptIds));
        for (int k = 0, items = int(g.rng.range(0, 3)); k < items; ++k)
            inventoryItem(g, w);
        g.plausibleSub(w, "AIDT", 12);
        if (g.rng.chance(0.2))
            w.subF32("XSCL", float(g.rng.real(0.5, 2.0)));
        w.end();
    }
}

void persons(GenContext& g, RecordWriter& w)
{
    for (std::size_t i = 0, n = g.count(1500); i < n; ++i) {
        std::string name = g.text.personName();
        std::string id = g.text.personId(name);
        g.actorIds.push_back(id);
        // Drawn once for both the head and the hair, so that their IDs name the same race, as in
        // "b_n_nord_m_head_04" and "b_n_nord_m_hair_07".
        std::string race = lowerCase(g.text.race());
        w.begin("NPC_");
        w.text("NAME", id);
        w.text("FNAM", name);
        w.text("RNAM", g.text.race());
        w.text("CNAM", g.text.className());
        w.text("ANAM", g.rng.chance(0.6) ? g.text.faction() : "");
        w.text("BNAM", "b_n_" + race + "_m_head_0" + std::to_string(g.rng.range(1, 9)));
        w.text("KNAM", "b_n_" + race + "_m_hair_0" + std::to_string(g.rng.range(1, 9)));
        if (!g.scriptIds.empty() && g.rng.chance(0.1))
            w.text("SCRI", g.pick(g.scriptIds));
        // The 52 bytes are filled by offset: level at 0, one byte each for attributes and skills
        // at 2 to 36, three two-byte values at 38, 40 and 42, disposition at 44 and a four-byte
        // gold amount at 48.
        std::size_t at = w.sub("NPDT", 52);
        auto& b = w.buffer();
        b[at] = std::uint8_t(g.rng.range(1, 50)); // level
        for (int k = 2; k < 37; ++k)
            b[at + k] = std::uint8_t(g.rng.range(5, 90)); // attributes and skills
        // The values stay at or below 250 and so fit in the low byte of each two-byte field; a
        // larger range would need the high byte written too.
        for (int k = 38; k < 44; k += 2)
            b[at + k] = std::uint8_t(g.rng.range(20, 250)); // health, magicka, fatigue
        b[at + 44] = std::uint8_t(g.rng.range(30, 80));    // disposition
        w.patchU32(at + 48, std::uint32_t(g.rng.range(0, 2000))); // gold
        w.subU32("FLAG", 0x18);
        for (int k = 0, items = int(g.rng.range(0, 6)); k < items; ++k)
            inventoryItem(g, w);
        for (int k = 0, known = int(g.rng.range(0, 4)); k < known && !g.spellIds.empty(); ++k)
            g.idSub(w, "NPCS", g.pick(g.spellIds), 32);
        g.plausibleSub(w, "AIDT", 12);
        if (g.rng.chance(0.4))
            g.plausibleSub(w, "AI_W", 14);
        w.end();
    }
}


// Book IDs join itemIds after the inventories are written, so these books can turn up in the
// levelled item lists but not in containers or on persons.
void books(GenContext& g, RecordWriter& w)
{
    for (std::size_t i = 0, n = g.count(150); i < n; ++i) {
        std::string id = "bk_" + g.text.personId(g.text.personName());
        g.itemIds.push_back(id);
        writeBook(g, w, id, g.text.personName(), g.text.bookText(std::size_t(g.rng.range(500, 6000))));
    }
}

// Writes levelled lists: LEVI draws its entries from itemIds, LEVC from actorIds, which holds
// persons as well as creatures.
void leveled(GenContext& g, RecordWriter& w, std::string_view type)
{
    bool items = type == "LEVI";
    const auto& pool = items ? g.itemIds : g.actorIds;
    for (std::size_t i = 0, n = g.count(items ? 80 : 50); i < n; ++i) {
        w.begin(type);
        w.text("NAME", (items ? "l_m_" : "l_c_") + g.text.personId(g.text.personName()));
        w.subU32("DATA", std::uint32_t(g.rng.range(0, 3)));
        std::uint8_t none = std::uint8_t(g.rng.range(0, 50));
        w.sub("NNAM", &none, 1);
        int entries = int(g.rng.range(1, 12));
        // The count is drawn before the loop because INDX precedes the entries and must equal the
        // number of pairs that follow.
        w.subU32("INDX", std::uint32_t(entries));
        for (int e = 0; e < entries; ++e) {
            w.text(items ? "INAM" : "CNAM", pool.empty() ? "mudcrab" : g.pick(pool));
            std::uint16_t level = std::uint16_t(g.rng.range(1, 30));
            w.sub("INTV", &level, 2);
        }
        w.end();
    }
}

} // namespace

// Writes one book with the given text. It adds nothing to the pools, so a caller that wants the
// book to be picked later adds the ID itself, as books() does.
void writeBook(GenContext& g, RecordWriter& w, std::string_view id, std::string_view title, std::string_view text)
{
    w.begin("BOOK");
    w.text("NAME", id);
    w.text("MODL", g.text.modelPath(id));
    w.text("FNAM", title);
    g.plausibleSub(w, "BKDT", 20);
    w.text("ITEX", g.text.iconPath(id));
    w.text("TEXT", text, false);
    w.end();
}

// The order decides what the pools hold at each step. Sounds and scripts come before the items
// that refer to them. Containers, creatures and persons run when only MISC and WEAP have added to
// itemIds, so their inventories hold just these. SPEL comes before persons, who know spells, and
// the levelled lists come last, when the item and actor pools are full.
void writeDefinitions(GenContext& g, RecordWriter& w)
{
    gameSettings(g, w);
    globals(g, w);
    classes(g, w);
    factions(g, w);
    races(g, w);
    sounds(g, w);
    scripts(g, w);
    regions(g, w);
    landTextures(g, w);
    for (const auto& kind : itemKinds) {
        items(g, w, kind);
        if (kind.type == "WEAP")
            containers(g, w);
        if (kind.type == "BODY")
            spells(g, w, "SPEL");
        if (kind.type == "LIGH") {
            creatures(g, w);
            spells(g, w, "ENCH");
            persons(g, w);
        }
    }
    books(g, w);
    leveled(g, w, "LEVI");
    leveled(g, w, "LEVC");
}

void writeSoundGenerators(GenContext& g, RecordWriter& w)
{
    for (std::size_t i = 0, n = g.count(50); i < n; ++i) {
        w.begin("SNDG");
        w.text("NAME", g.text.creatureId() + std::to_string(i));
        w.subU32("DATA", std::uint32_t(g.rng.range(0, 7)));
        w.text("SNAM", g.soundIds.empty() ? "Body Fall Small" : g.pick(g.soundIds));
        w.text("CNAM", g.actorIds.empty() ? "mudcrab" : g.pick(g.actorIds));
        w.end();
    }
}

// An INFO doesn't name its topic: it belongs to the DIAL written before it, so the responses must
// follow their topic directly.
void writeDialogue(GenContext& g, RecordWriter& w)
{
    for (std::size_t d = 0, n = g.count(900, 2); d < n; ++d) {
        double kind = g.rng.uniform();
        // The thresholds add up the shares: 70% type 0, 5% type 1, 8% type 2, 5% type 3 and 12%
        // type 4. A draw of 0.76 passes 0.7 and 0.75 but is below 0.83, giving type 2.
        std::uint8_t type = kind < 0.7 ? 0 : kind < 0.75 ? 1 : kind < 0.83 ? 2 : kind < 0.88 ? 3 : 4;
        // Type 4 gets an "MS_" name, type 2 one of ten greetings (d = 23 gives "Greeting 3"), and
        // the others a topic.
        std::string name = type == 4 ? "MS_" + g.text.personName() : type == 2 ? "Greeting " + std::to_string(d % 10)
                                                                              : g.text.topic();
        w.begin("DIAL");
        w.text("NAME", name);
        w.sub("DATA", &type, 1);
        w.end();

        // Many topics get few responses and some get a lot, from 1 up to 200. A uniform draw of
        // 0.5 gives 0.693 * 21 = 14.6, cut to 14, so 15 responses.
        std::size_t responses = std::min<std::size_t>(200, 1 + std::size_t(g.rng.exponential(21)));
        // The IDs are made before the responses are written, because each INFO names the one after
        // it as well as the one before. The first has an empty PNAM and the last an empty NNAM.
        std::vector<std::string> ids(responses);
        for (auto& id : ids)
            id = g.text.infoId();
        for (std::size_t k = 0; k < responses; ++k) {
            w.begin("INFO");
            w.text("INAM", ids[k]);
            w.text("PNAM", k > 0 ? ids[k - 1] : "");
            w.text("NNAM", k + 1 < responses ? ids[k + 1] : "");
            std::size_t data = w.sub("DATA", 12);
            w.buffer()[data] = type;
            w.patchU32(data + 4, std::uint32_t(g.rng.range(0, 100)));
            w.buffer()[data + 8] = 0xFF; // no rank, gender or player rank condition
            w.buffer()[data + 9] = 0xFF;
            w.buffer()[data + 10] = 0xFF;
            if (g.rng.chance(0.2) && !g.actorIds.empty())
                w.text("ONAM", g.pick(g.actorIds));
            if (g.rng.chance(0.1))
                w.text("RNAM", g.text.race());
            if (g.rng.chance(0.1))
                w.text("CNAM", g.text.className());
            if (g.rng.chance(0.2))
                w.text("FNAM", g.text.faction());
            if (g.rng.chance(0.1) && !g.interiors.empty())
                w.text("ANAM", g.pick(g.interiors));
            if (type == 1)
                w.text("SNAM", "vo\\d\\m\\Hlo_DM0" + std::to_string(g.rng.range(10, 99)) + ".mp3");
            w.text("NAME", g.text.prose(std::size_t(g.rng.range(40, 600))), false);
            for (int c = 0, conditions = int(g.rng.range(0, 3)); c < conditions; ++c) {
                // The condition's index comes first and stays one digit, since there are at most
                // three conditions. Then come "4JX", a digit from 0 to 5 and the topic's name, as
                // in "04JX3background".
                w.text("SCVR", std::to_string(c) + "4JX" + std::to_string(g.rng.range(0, 5)) + name, false);
                w.subU32("INTV", std::uint32_t(g.rng.range(0, 100)));
            }
            if (g.rng.chance(0.15))
                w.text("BNAM", g.text.resultScript(), false);
            // About one response in five of type 4 gets a single byte of 1, under QSTN or QSTF
            // with equal chance.
            if (type == 4 && g.rng.chance(0.2)) {
                std::uint8_t one = 1;
                w.sub(g.rng.chance(0.5) ? "QSTN" : "QSTF", &one, 1);
            }
            w.end();
        }
    }
}
