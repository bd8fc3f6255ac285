/*
 * Makes the random texts of the generated plugin: names, IDs, paths, prose, book pages and
 * scripts. The word lists are the raw material, and the TextMaker methods combine picks from them,
 * the small ones serving the larger: syllables feeds personName, sentence feeds prose, and prose
 * feeds bookText and scriptSource. Choices are drawn from rng_, so the texts depend on the seed
 * and on the order of the calls, and an added or dropped draw changes what follows. Texts are
 * single-byte ISO 8859-1, so sizes count characters.
 */
#include "bench/gen_text.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <span>
#include <string_view>

namespace {

using Words = std::span<const std::string_view>;

// Accented letters are written as ISO 8859-1 bytes: E9 is "é", E8 "è", E2 "â", C9 "É", F4 "ô".
// A hex escape takes every hex digit after it, so a literal is split where a letter a-f follows.
constexpr std::array<std::string_view, 41> townNames = {
    "Balmora", "Vivec", "Ald'ruhn", "Caldera", "Sadrith Mora", "Gnisis", "Pelagiad", "Suran",
    "Ebonheart", "Maar Gan", "Molag Mar", "Tel Branora", "Dagon Fel", "Khuul", "Hla Oad",
    "Gnaar Mok", "Seyda Neen", "Ald Velothi", "Tel Aruhn", "Tel Mora", "Vos", "Mournhold",
    "Raven Rock", "Skaal Village", "Fort Frostmoth", "Tel Vos", "Ghostgate", "Buckmoth Legion Fort",
    "Moonmoth Legion Fort", "Wolverine Hall", "Hlormaren", "Andasreth", "Berandas", "Falensarano",
    "Indoranyon", "Kogoruhn", "Marandus", "Rotheran", "Telasero", "Valenvaryon", "Ald Redaynia"};

// The sizes of these lists are written out. One string too many doesn't compile, but one too few
// leaves an empty view at the end, which pick would then return now and then.
constexpr std::array<std::string_view, 34> places = {
    "Guild of Mages", "Guild of Fighters", "Temple", "Tradehouse", "Council Club", "Cornerclub",
    "General Store", "Pawnbroker", "Smith", "Alchemist", "Clothier", "Bookseller", "Lighthouse",
    "Sewers", "Underworks", "Manor", "Tower", "Great Hall", "Barracks", "Prison", "Treasury",
    "Shrine", "Canton", "Waistworks", "Plaza", "Guard Tower", "Hall of Justice", "Library",
    "Armory", "Chapels", "Storage", "Dormitory", "Upper Level", "Lower Level"};

constexpr std::array<std::string_view, 12> trades = {
    "Trader", "Healer", "Enchanter", "Smith", "Alchemist", "Clothier", "Monk", "Outfitter",
    "Apothecary", "Armorer", "Bookseller", "Pawnbroker"};

constexpr std::array<std::string_view, 10> dwellings = {
    "House", "Shack", "Farmhouse", "Hut", "Tower", "Manor", "Shop", "Hideout", "Basement", "Tent"};

constexpr std::array<std::string_view, 18> dungeonParts = {
    "Shrine", "Lower Level", "Upper Level", "Catacombs", "Hall of Centrifuge", "Weepingbell Hall",
    "Soul's Rattle", "Hall of Torque", "Inner Shrine", "Entry", "Tomb", "Grotto", "Cavern",
    "Temple", "Sanctum", "Prison Keep", "Dagoth's Chamber", "Bthuand Tower"};

constexpr std::array<std::string_view, 12> accentedPlaces = {
    "Ch\xE2teau Mor\xE9" "a", "Maison de S\xE9ryn", "Taverne de l'\xC9toile", "Caf\xE9 d'Arvel",
    "Chapelle Sainte-Am\xE9lie", "Prieur\xE9 de D\xE9nis", "Cl\xE9ment's Forge",
    "H\xF4tel du Port", "For\xEAt d'Ald\xE9ra", "Cr\xE8merie Vall\xE9", "Ab\xEE" "me de Dr\xE9n",
    "Mus\xE9" "e de Vivec"};

// Two to four lower-case letters each, so a word of two or three syllables has 4 to 12 letters.
constexpr std::array<std::string_view, 40> syllableList = {
    "al", "ar", "ath", "bal", "dar", "dren", "el", "en", "far", "goth", "hla", "ir", "is", "ka",
    "lo", "mor", "na", "nel", "ra", "ren", "sa", "ser", "thi", "ul", "ur", "vel", "ven", "vi",
    "vos", "yn", "zai", "bi", "ni", "pal", "mar", "dum", "gan", "ash", "bar", "sur"};

constexpr std::array<std::string_view, 26> idPrefixes = {
    "furn_de_", "furn_com_", "furn_de_p_", "in_hlaalu_", "in_redoran_", "in_velothi_",
    "in_impsmall_", "in_lava_", "in_cave_", "in_moldcave_", "in_dwrv_", "ex_hlaalu_",
    "ex_redoran_", "ex_common_", "ex_de_", "ex_imp_", "flora_", "terrain_rock_", "misc_com_",
    "misc_de_", "light_com_", "light_de_", "contain_", "active_", "Misc_", "Light_"};

constexpr std::array<std::string_view, 40> idNouns = {
    "bench", "chair", "table", "shelf", "wall", "corner", "door", "stairs", "pillar", "bottle",
    "bowl", "cup", "plate", "candle", "lantern", "barrel", "crate", "chest", "sack", "rug", "bed",
    "tree", "rock", "grass", "kelp", "bush", "banner", "tapestry", "basket", "pot", "jug", "floor",
    "ceiling", "arch", "bridge", "dock", "tent", "ramp", "window", "post"};

// IDs that hold a tag in capitals, cut inside their NAME data: rare but real in mods.
constexpr std::array<std::string_view, 5> shoutedIds = {
    "ex_DOOR_01", "BM_DOOR_bear", "T_LIGH_Lantern01", "misc_BOOK_pile", "in_STAT_pillar"};

constexpr std::array<std::string_view, 16> creatures = {
    "mudcrab", "kagouti", "cliff racer", "guar", "scamp", "rat", "nix-hound", "alit", "kwama forager",
    "netch_bull", "dreugh", "slaughterfish", "skeleton", "ancestor_ghost", "ash_slave", "dwarven ghost"};

constexpr std::array<std::string_view, 12> regions = {
    "Bitter Coast Region", "Ascadian Isles Region", "West Gash Region", "Ashlands Region",
    "Molag Amur Region", "Grazelands Region", "Azura's Coast Region", "Sheogorad",
    "Red Mountain Region", "Solstheim, Moesring Mountains", "Felsaad Coast Region", "Mournhold Region"};

constexpr std::array<std::string_view, 11> factions = {
    "Hlaalu", "Redoran", "Telvanni", "Temple", "Imperial Legion", "Fighters Guild", "Mages Guild",
    "Thieves Guild", "Morag Tong", "Imperial Cult", "Blades"};

constexpr std::array<std::string_view, 10> races = {
    "Dark Elf", "Nord", "Imperial", "Breton", "High Elf", "Wood Elf", "Redguard", "Khajiit",
    "Argonian", "Orc"};

constexpr std::array<std::string_view, 12> classes = {
    "Warrior", "Mage", "Thief", "Agent", "Pilgrim", "Commoner", "Guard", "Noble", "Monk", "Smith",
    "Trader", "Healer Service"};

constexpr std::array<std::string_view, 121> words = {
    "the", "a", "of", "to", "and", "in", "is", "you", "that", "it", "for", "was", "on", "are",
    "with", "they", "be", "at", "one", "have", "this", "from", "by", "but", "not", "what", "all",
    "were", "when", "we", "there", "can", "an", "your", "which", "their", "said", "if", "will",
    "each", "about", "how", "up", "out", "them", "then", "she", "many", "some", "so", "these",
    "would", "other", "into", "has", "more", "her", "two", "like", "him", "see", "time", "could",
    "no", "make", "than", "first", "been", "its", "who", "now", "people", "my", "made", "over",
    "did", "down", "only", "way", "find", "use", "may", "long", "little", "very", "after",
    "thing", "our", "just", "where", "most", "know", "take", "place", "good", "give", "house",
    "old", "great", "land", "road", "coin", "ash", "storm", "guar", "netch", "kwama", "egg",
    "mine", "ship", "blood", "sword", "stone", "trade", "tomb", "ancestor", "god", "ruin",
    "outlander", "scroll", "boat"};

// %PCName and %PCRace are placeholders that the game replaces with the player's own when it shows
// a dialogue text.
constexpr std::array<std::string_view, 24> properWords = {
    "Vivec", "Almalexia", "Sotha Sil", "Dagoth Ur", "Red Mountain", "the Tribunal", "House Hlaalu",
    "House Redoran", "House Telvanni", "the Sixth House", "Azura", "the Nerevarine", "Dwemer",
    "Ashlanders", "the Imperial Legion", "the Mages Guild", "Caius Cosades", "Balmora", "Ald'ruhn",
    "Vvardenfell", "Morrowind", "the Emperor", "%PCName", "%PCRace"};

// Words the game's speakers put in capitals; several of them hold a tag and so cut the text.
constexpr std::array<std::string_view, 24> shouted = {
    "NOT", "NEVER", "NOW", "FACTION", "ARMOR", "SPELL", "DOOR", "CELL", "BOOK", "LIGHT", "WEAPON",
    "CLASS", "SKILL", "INFO", "MISC", "STATUE", "GLOBAL", "REPAIR", "SOUND", "HELP", "STOP",
    "FOOL", "OUTLANDER", "ENCHANTED"};

constexpr std::array<std::string_view, 20> topicList = {
    "background", "little secret", "latest rumors", "my trade", "someone in particular",
    "specific place", "services", "advice", "duties", "orders", "Dwemer artifacts", "Sixth House",
    "ash storm", "Nerevarine", "join the Fighters Guild", "Morag Tong", "smuggling", "slaves",
    "skooma", "moon sugar"};

// Changes the first byte only and accepts an empty text. toupper is defined for unsigned char
// values, so a byte above 0x7F such as E9 must be cast, or it could arrive as a negative number.
std::string capitalised(std::string text)
{
    if (!text.empty())
        text[0] = char(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

} // namespace

// Joins count picks, which may repeat: 3 could give "mor" + "na" + "vel", so "mornavel". A count
// of 0 gives an empty string.
std::string TextMaker::syllables(int count)
{
    std::string result;
    for (int i = 0; i < count; ++i)
        result += rng_.pick(Words(syllableList));
    return result;
}

// About one ID in 500 is a shouted one, returned as it stands. The others are built from a prefix,
// a noun, an optional size and a number, such as "furn_de_bench_large_07". There are 26 * 40 * 3 *
// 20 = 62,400 combinations, so a caller can't count on an ID being new.
std::string TextMaker::objectId()
{
    if (rng_.chance(0.002))
        return std::string(rng_.pick(Words(shoutedIds)));
    std::string id(rng_.pick(Words(idPrefixes)));
    id += rng_.pick(Words(idNouns));
    if (rng_.chance(0.3))
        id += rng_.chance(0.5) ? "_large" : "_small";
    // The number is padded to two digits and is at most 20, so "_20" and its terminator take 4 of
    // the 8 bytes.
    char number[8];
    std::snprintf(number, sizeof number, "_%02d", int(rng_.range(1, 20)));
    return id + number;
}

std::string TextMaker::creatureId() { return std::string(rng_.pick(Words(creatures))); }

// One word, or two in four cases out of five. One name in fifty has the byte E9 after its first
// word, so callers must expect bytes outside ASCII in names and in the IDs made from them.
std::string TextMaker::personName()
{
    std::string name = capitalised(syllables(int(rng_.range(2, 3))));
    if (rng_.chance(0.02))
        name += "\xE9";
    if (rng_.chance(0.8))
        name += " " + capitalised(syllables(int(rng_.range(2, 3))));
    return name;
}

// Lower-cases the name and keeps its spaces, so "Morna Velar" gives "morna velar", or in one case
// out of five something like "morna velar_4". The suffix is drawn anew on each call, so the ID
// must be kept, not made again from the name.
std::string TextMaker::personId(std::string_view name)
{
    std::string id;
    for (char c : name)
        id += char(std::tolower(static_cast<unsigned char>(c)));
    if (rng_.chance(0.2))
        id += "_" + std::to_string(rng_.range(1, 9));
    return id;
}

std::string TextMaker::scriptId()
{
    static constexpr std::array<std::string_view, 8> stems = {
        "doorLockScript", "bk_ReadSkill", "MG_BookScript", "guardScript", "trapScript",
        "questItemScript", "lightFlicker", "companionScript"};
    return std::string(rng_.pick(Words(stems))) + "_" + std::to_string(rng_.range(1, 999));
}

// The folder is the ID's first letter in lower case, while the file name keeps the ID's own case:
// "Misc_cup_03" gives "m\Misc_cup_03.nif". An empty ID gets the folder "x".
std::string TextMaker::modelPath(std::string_view id)
{
    std::string path(1, char(std::tolower(static_cast<unsigned char>(id.empty() ? 'x' : id[0]))));
    return path + "\\" + std::string(id) + ".nif";
}

std::string TextMaker::iconPath(std::string_view id) { return "m\\tx_" + std::string(id) + ".tga"; }

// The accented and apostrophe styles force their form. Other styles get the weighted mix below,
// and CellStyle::any first has a 3% chance of an accented name.
std::string TextMaker::interiorCellName(CellStyle style)
{
    if (style == CellStyle::accented || (style == CellStyle::any && rng_.chance(0.03)))
        return std::string(rng_.pick(Words(townNames))) + ", " + std::string(rng_.pick(Words(accentedPlaces)));
    if (style == CellStyle::apostrophe)
        return std::string(rng_.pick(Words(townNames))) + ", " + personName() + "'s " +
               std::string(rng_.pick(Words(dwellings)));
    // The thresholds are running totals: 35% places, 15% traders, 15% dwellings, 15% tombs, 10%
    // bare names and 10% dungeons. A draw of 0.6 is past 0.5 but below 0.65 and gives something
    // like "Balmora, Arvel's House".
    double kind = rng_.uniform();
    // Drawn even for the forms that don't use a town; moving it into the branches would change the
    // texts that follow for a given seed.
    std::string town(rng_.pick(Words(townNames)));
    if (kind < 0.35)
        return town + ", " + std::string(rng_.pick(Words(places)));
    if (kind < 0.5)
        return town + ", " + personName() + ": " + std::string(rng_.pick(Words(trades)));
    if (kind < 0.65)
        return town + ", " + personName() + "'s " + std::string(rng_.pick(Words(dwellings)));
    if (kind < 0.8)
        return capitalised(syllables(int(rng_.range(1, 2)))) + " Ancestral Tomb";
    if (kind < 0.9)
        return capitalised(syllables(int(rng_.range(3, 5))));
    return capitalised(syllables(int(rng_.range(3, 4)))) + ", " + std::string(rng_.pick(Words(dungeonParts)));
}

// The views returned here point into the constant tables and stay valid for the whole run.
std::string_view TextMaker::town() { return rng_.pick(Words(townNames)); }
std::span<const std::string_view> TextMaker::towns() { return townNames; }
std::string_view TextMaker::region() { return rng_.pick(Words(regions)); }
std::string_view TextMaker::faction() { return rng_.pick(Words(factions)); }
std::string_view TextMaker::race() { return rng_.pick(Words(races)); }
std::string_view TextMaker::className() { return rng_.pick(Words(classes)); }

// Joins 5 to 16 picks and ends with a mark and a space, so that sentences can be put together as
// they are; prose relies on that last space.
std::string TextMaker::sentence()
{
    std::string result;
    int count = int(rng_.range(5, 16));
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            result += rng_.chance(0.06) ? ", " : " ";
        // Of the picks, 0.25% are shouted, 7.75% proper words and 92% common ones.
        double kind = rng_.uniform();
        if (kind < 0.0025)
            result += rng_.pick(Words(shouted));
        else if (kind < 0.08)
            result += rng_.pick(Words(properWords));
        else
            result += rng_.pick(Words(words));
    }
    // Listing the full stop three times makes it end about three sentences in five.
    static constexpr std::array<std::string_view, 5> ends = {". ", ". ", ". ", "? ", "! "};
    return capitalised(result) + std::string(rng_.pick(Words(ends)));
}

// Adds whole sentences until minChars is reached, so the text can run well past it.
std::string TextMaker::prose(std::size_t minChars)
{
    std::string result;
    while (result.size() < minChars)
        result += sentence();
    // Drops the space after the last sentence, which can leave one character less than minChars.
    // minChars must be at least 1: with 0 the loop doesn't run, and pop_back on an empty string is
    // undefined.
    result.pop_back();
    return result;
}

std::string TextMaker::bookText(std::size_t chars)
{
    std::string result = "<DIV ALIGN=\"CENTER\"><FONT COLOR=\"000000\" SIZE=\"3\" FACE=\"Magic Cards\"><BR>";
    while (result.size() < chars) {
        result += "<DIV ALIGN=\"LEFT\">" + prose(std::size_t(rng_.range(200, 900))) + "<BR><BR>\r\n";
    }
    // Cuts to exactly chars, even inside a word or a tag. If chars is below the length of the
    // opening tags, the loop is skipped and the opening itself is cut.
    result.resize(chars);
    return result;
}

std::string TextMaker::topic()
{
    if (rng_.chance(0.5))
        return std::string(rng_.pick(Words(topicList)));
    return rng_.chance(0.5) ? personName() : std::string(town());
}

// Gives 16 to 20 digits, the first of them not zero. The ID is handled as text because a number of
// 20 digits can exceed what 64 bits hold.
std::string TextMaker::infoId()
{
    std::string id;
    int digits = int(rng_.range(16, 20));
    for (int i = 0; i < digits; ++i)
        id += char('0' + rng_.range(i == 0 ? 1 : 0, 9));
    return id;
}

std::string TextMaker::scriptSource(std::string_view name, std::vector<std::string>& locals)
{
    // Replaces what the caller had in locals. The names must match the declarations in the next
    // line, which scripts() counts as two shorts and one float.
    locals = {"doOnce", "state", "timer"};
    std::string s = "Begin " + std::string(name) + "\r\n\r\nshort doOnce\r\nshort state\r\nfloat timer\r\n\r\n";
    s += "if ( MenuMode == 1 )\r\n\treturn\r\nendif\r\n\r\n";
    int blocks = int(rng_.range(1, 6));
    for (int b = 0; b < blocks; ++b) {
        switch (rng_.range(0, 3)) {
        case 0:
            s += "if ( doOnce == 0 )\r\n\tif ( GetDistance Player < " + std::to_string(rng_.range(64, 1024)) +
                 " )\r\n\t\tMessageBox \"" + prose(40) + "\"\r\n\t\tset doOnce to 1\r\n\tendif\r\nendif\r\n\r\n";
            break;
        case 1:
            s += "set timer to ( timer + GetSecondsPassed )\r\nif ( timer > " + std::to_string(rng_.range(1, 30)) +
                 " )\r\n\t\"" + personId(personName()) + "\"->StartCombat Player\r\n\tPlaySound \"Door Latched One\"\r\n"
                 "\tset timer to 0\r\nendif\r\n\r\n";
            break;
        case 2:
            s += "if ( OnActivate == 1 )\r\n\tif ( GetJournalIndex \"MS_" + capitalised(syllables(2)) +
                 "\" >= " + std::to_string(rng_.range(1, 10) * 10) + " )\r\n\t\tActivate\r\n\telse\r\n"
                 "\t\tMessageBox \"" + prose(30) + "\"\r\n\tendif\r\nendif\r\n\r\n";
            break;
        default:
            // The block's index chains the states: block 2 waits for state 2 and then sets it to
            // 3.
            s += "if ( state == " + std::to_string(b) + " )\r\n\tAddItem \"" + objectId() + "\" " +
                 std::to_string(rng_.range(1, 5)) + "\r\n\tset state to " + std::to_string(b + 1) +
                 "\r\nendif\r\n\r\n";
        }
    }
    return s + "End\r\n";
}

std::string TextMaker::resultScript()
{
    // Three forms with equal chance: a journal entry at a multiple of ten from 10 to 100, a new
    // topic, or a change of disposition from -10 to 10 followed by Goodbye.
    switch (rng_.range(0, 2)) {
    case 0:
        return "Journal \"MS_" + capitalised(syllables(2)) + "\" " + std::to_string(rng_.range(1, 10) * 10);
    case 1:
        return "AddTopic \"" + topic() + "\"";
    default:
        return "ModDisposition " + std::to_string(rng_.range(-10, 10)) + "\r\nGoodbye";
    }
}
