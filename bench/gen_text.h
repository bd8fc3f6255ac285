#pragma once

#include "bench/gen_random.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

// The texts of a generated plugin: IDs, names, cell names, dialogue prose, book text and script
// source, in the style of the game's own data. All texts are ISO 8859-1, one char per byte.
class TextMaker {
public:
    explicit TextMaker(Rng& rng) : rng_(rng) {}

    // An ID of a static, item or light, e.g. "furn_de_p_chair_02"; now and then one with capitals.
    std::string objectId();
    std::string creatureId();
    std::string personName();
    // The ID of a person: the name in lower case, now and then with an underscore and a number.
    std::string personId(std::string_view name);
    std::string scriptId();
    std::string modelPath(std::string_view id);
    std::string iconPath(std::string_view id);

    enum class CellStyle { any, apostrophe, accented };
    // An interior cell's name such as "Balmora, Ra'Virr: Trader" or "Andrano Ancestral Tomb".
    std::string interiorCellName(CellStyle style = CellStyle::any);
    std::string_view town();
    static std::span<const std::string_view> towns();
    std::string_view region();
    std::string_view faction();
    std::string_view race();
    std::string_view className();

    // Sentences of dialogue prose, at least `minChars` long; a few words are in capitals, as the
    // game's speakers shout them ("the FACTION hall"), which also puts tags inside texts.
    std::string prose(std::size_t minChars);
    // A book page in the markup the game's books use, exactly `chars` long.
    std::string bookText(std::size_t chars);
    std::string topic();
    // The decimal ID of a dialogue response.
    std::string infoId();
    // The source of a script named `name`; `locals` receives its local variable names.
    std::string scriptSource(std::string_view name, std::vector<std::string>& locals);
    // The result script of a dialogue response ("Journal ...", "AddTopic ...").
    std::string resultScript();

private:
    std::string syllables(int count);
    std::string sentence();

    Rng& rng_;
};
