#include "lib/pairing/reference_pairing.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <unordered_map>

std::string lowerAscii(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return lower;
}

bool samePlace(const CellReference& a, const CellReference& b, float tolerance)
{
    for (std::size_t i = 0; i < 3; ++i)
        if (!(std::fabs(a.placement->position[i] - b.placement->position[i]) <= tolerance))
            return false;
    return true;
}

namespace {

// Union-find over the references of one ID group, English ones first.
struct Components {
    explicit Components(std::size_t size) : parent(size) { std::iota(parent.begin(), parent.end(), 0); }
    std::size_t find(std::size_t a) { return parent[a] == a ? a : parent[a] = find(parent[a]); }
    void join(std::size_t a, std::size_t b) { parent[find(a)] = find(b); }
    std::vector<std::size_t> parent;
};

// Pairs one component of references at one place; what cannot be told apart becomes a stack.
void pairStack(const CellRecord& english, const CellRecord& french, std::vector<std::size_t> en, std::vector<std::size_t> fr,
               ReferencePairing& pairing, std::vector<bool>& doneEn, std::vector<bool>& doneFr)
{
    auto pair = [&](std::size_t e, std::size_t f) {
        pairing.references.push_back({e, f, ReferenceRule::placement});
        ++pairing.placementMatches;
        doneEn[e] = doneFr[f] = true;
    };
    if (en.size() == 1 && fr.size() == 1) {
        pair(en[0], fr[0]);
        return;
    }
    // Details that occur once on each side identify their reference.
    auto count = [](const CellRecord& cell, const std::vector<std::size_t>& list, const std::string& details) {
        return std::count_if(list.begin(), list.end(), [&](std::size_t i) { return cell.references[i].details == details; });
    };
    std::vector<std::size_t> leftEn, leftFr;
    for (std::size_t e : en) {
        const std::string& details = english.references[e].details;
        if (count(english, en, details) != 1 || count(french, fr, details) != 1) {
            leftEn.push_back(e);
            continue;
        }
        auto f = *std::find_if(fr.begin(), fr.end(), [&](std::size_t i) { return french.references[i].details == details; });
        pair(e, f);
    }
    for (std::size_t f : fr)
        if (!doneFr[f])
            leftFr.push_back(f);
    if (leftEn.size() == 1 && leftFr.size() == 1) {
        pair(leftEn[0], leftFr[0]);
        return;
    }
    if (leftEn.empty() || leftFr.empty())
        return; // the rest lies on one side only: left to the order rule
    AmbiguousStack stack;
    stack.id = english.references[leftEn[0]].id;
    stack.position = english.references[leftEn[0]].placement->position;
    stack.en = leftEn;
    stack.fr = leftFr;
    for (std::size_t e : leftEn)
        doneEn[e] = true;
    for (std::size_t f : leftFr)
        doneFr[f] = true;
    pairing.stacks.push_back(std::move(stack));
}

} // namespace

std::string_view ruleName(ReferenceRule rule)
{
    return rule == ReferenceRule::placement ? "placement" : "order";
}

ReferencePairing pairReferences(const CellRecord& english, const CellRecord& french, float tolerance)
{
    ReferencePairing pairing;
    // ID groups, in order of first appearance in the English cell, then the French-only ones.
    std::vector<std::string> order;
    std::unordered_map<std::string, std::pair<std::vector<std::size_t>, std::vector<std::size_t>>> groups;
    for (std::size_t i = 0; i < english.references.size(); ++i) {
        if (english.references[i].master() != 0)
            continue;
        auto key = lowerAscii(english.references[i].id);
        auto [slot, added] = groups.try_emplace(key);
        if (added)
            order.push_back(key);
        slot->second.first.push_back(i);
    }
    for (std::size_t i = 0; i < french.references.size(); ++i) {
        if (french.references[i].master() != 0)
            continue;
        auto key = lowerAscii(french.references[i].id);
        auto [slot, added] = groups.try_emplace(key);
        if (added)
            order.push_back(key);
        slot->second.second.push_back(i);
    }

    std::vector<bool> doneEn(english.references.size()), doneFr(french.references.size());
    for (const auto& key : order) {
        const auto& [en, fr] = groups[key];
        // 1. Same place: components of references within the tolerance of each other.
        Components components(en.size() + fr.size());
        for (std::size_t a = 0; a < en.size(); ++a) {
            const auto& e = english.references[en[a]];
            if (!e.placement)
                continue;
            for (std::size_t b = 0; b < fr.size(); ++b) {
                const auto& f = french.references[fr[b]];
                if (f.placement && samePlace(e, f, tolerance))
                    components.join(a, en.size() + b);
            }
        }
        std::map<std::size_t, std::pair<std::vector<std::size_t>, std::vector<std::size_t>>> places;
        for (std::size_t a = 0; a < en.size(); ++a)
            places[components.find(a)].first.push_back(en[a]);
        for (std::size_t b = 0; b < fr.size(); ++b)
            places[components.find(en.size() + b)].second.push_back(fr[b]);
        for (auto& [root, members] : places)
            if (!members.first.empty() && !members.second.empty())
                pairStack(english, french, members.first, members.second, pairing, doneEn, doneFr);

        // 2. Same ID in order of appearance, when both editions have as many left.
        std::vector<std::size_t> leftEn, leftFr;
        for (std::size_t e : en)
            if (!doneEn[e])
                leftEn.push_back(e);
        for (std::size_t f : fr)
            if (!doneFr[f])
                leftFr.push_back(f);
        if (leftEn.size() == leftFr.size()) {
            for (std::size_t i = 0; i < leftEn.size(); ++i) {
                pairing.references.push_back({leftEn[i], leftFr[i], ReferenceRule::order});
                doneEn[leftEn[i]] = doneFr[leftFr[i]] = true;
            }
        }
    }
    for (std::size_t i = 0; i < english.references.size(); ++i)
        if (!doneEn[i] && english.references[i].master() == 0)
            pairing.unpairedEn.push_back(i);
    for (std::size_t i = 0; i < french.references.size(); ++i)
        if (!doneFr[i] && french.references[i].master() == 0)
            pairing.unpairedFr.push_back(i);
    std::sort(pairing.references.begin(), pairing.references.end(),
              [](const ReferencePair& a, const ReferencePair& b) { return a.en < b.en; });
    return pairing;
}

