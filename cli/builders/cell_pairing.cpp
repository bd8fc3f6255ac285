#include "cli/builders/cell_pairing.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>
#include <unordered_map>

namespace {

std::string gridText(const CellRecord& cell)
{
    return "(" + std::to_string(cell.gridX) + ", " + std::to_string(cell.gridY) + ")";
}

std::size_t ownReferences(const CellRecord& cell)
{
    return std::size_t(std::count_if(cell.references.begin(), cell.references.end(),
                                     [](const CellReference& reference) { return reference.master() == 0; }));
}

} // namespace

std::string_view ruleName(CellRule rule)
{
    switch (rule) {
    case CellRule::grid:
        return "grid";
    case CellRule::name:
        return "name";
    case CellRule::door:
        return "door";
    case CellRule::overlap:
        return "overlap";
    }
    return "unknown";
}

namespace {

class EditionPairer {
public:
    EditionPairer(const PluginCells& english, const PluginCells& french, const PairingOptions& options)
        : en_(english), fr_(french), options_(options), takenEn_(english.cells.size()), takenFr_(french.cells.size()),
          reasonEn_(english.cells.size()), reasonFr_(french.cells.size()), overlapEn_(english.cells.size()),
          overlapFr_(french.cells.size())
    {
        for (std::size_t i = 0; i < en_.cells.size(); ++i)
            if (en_.cells[i].interior())
                interiorsEn_[en_.cells[i].name].push_back(i);
        for (std::size_t i = 0; i < fr_.cells.size(); ++i)
            if (fr_.cells[i].interior())
                interiorsFr_[fr_.cells[i].name].push_back(i);
    }

    PairingResult run()
    {
        byGrid();
        byName();
        for (;;) {
            while (byDoors()) {
            }
            if (!byOverlap())
                break;
        }
        for (const auto& cell : en_.cells)
            for (const auto& reference : cell.references)
                result_.foreignEnglish += reference.master() != 0;
        for (const auto& cell : fr_.cells)
            for (const auto& reference : cell.references)
                result_.foreignFrench += reference.master() != 0;
        for (std::size_t i = 0; i < en_.cells.size(); ++i)
            if (!takenEn_[i])
                result_.unpairedEnglish.push_back({i, reasonFor(en_.cells[i], reasonEn_[i], overlapEn_[i], "French")});
        for (std::size_t i = 0; i < fr_.cells.size(); ++i)
            if (!takenFr_[i])
                result_.unpairedFrench.push_back({i, reasonFor(fr_.cells[i], reasonFr_[i], overlapFr_[i], "English")});
        return std::move(result_);
    }

private:
    static std::string reasonFor(const CellRecord& cell, const std::string& noted, const std::string& overlap,
                                 const std::string& other)
    {
        if (!noted.empty() && !overlap.empty())
            return noted + "; " + overlap;
        if (!noted.empty() || !overlap.empty())
            return noted + overlap;
        if (!cell.interior())
            return "no " + other + " exterior cell at grid " + gridText(cell);
        return "no " + other + " cell of the same name, no door of a paired cell leads to it, and no " + other +
               " cell shares enough references with it";
    }

    void accept(std::size_t e, std::size_t f, CellRule rule)
    {
        CellPairing pairing;
        static_cast<ReferencePairing&>(pairing) = pairReferences(en_.cells[e], fr_.cells[f], options_.tolerance);
        pairing.en = e;
        pairing.fr = f;
        pairing.rule = rule;
        takenEn_[e] = takenFr_[f] = true;
        bool confirmable = rule == CellRule::name || rule == CellRule::door;
        if (confirmable && pairing.placementMatches == 0 && ownReferences(en_.cells[e]) > 0 &&
            ownReferences(fr_.cells[f]) > 0) {
            result_.unconfirmed.push_back(std::move(pairing));
            return;
        }
        result_.pairs.push_back(std::move(pairing));
    }

    void byGrid()
    {
        std::map<std::pair<std::int32_t, std::int32_t>, std::vector<std::size_t>> gridEn, gridFr;
        for (std::size_t i = 0; i < en_.cells.size(); ++i)
            if (!en_.cells[i].interior())
                gridEn[{en_.cells[i].gridX, en_.cells[i].gridY}].push_back(i);
        for (std::size_t i = 0; i < fr_.cells.size(); ++i)
            if (!fr_.cells[i].interior())
                gridFr[{fr_.cells[i].gridX, fr_.cells[i].gridY}].push_back(i);
        for (const auto& [grid, cells] : gridEn) {
            auto found = gridFr.find(grid);
            if (found == gridFr.end())
                continue;
            if (cells.size() == 1 && found->second.size() == 1) {
                accept(cells[0], found->second[0], CellRule::grid);
                continue;
            }
            std::string reason = std::to_string(cells.size()) + " English and " + std::to_string(found->second.size()) +
                                 " French exterior cells share grid " + gridText(en_.cells[cells[0]]);
            for (std::size_t e : cells)
                reasonEn_[e] = reason;
            for (std::size_t f : found->second)
                reasonFr_[f] = reason;
        }
    }

    void byName()
    {
        for (const auto& [name, cells] : interiorsEn_) {
            auto found = interiorsFr_.find(name);
            if (found != interiorsFr_.end() && cells.size() == 1 && found->second.size() == 1)
                accept(cells[0], found->second[0], CellRule::name);
        }
    }

    // One round: the doors of every paired cell vote for the pair of their destinations.
    bool byDoors()
    {
        std::map<std::size_t, std::set<std::size_t>> votesEn, votesFr;
        for (const auto& pairing : result_.pairs) {
            const auto& cellEn = en_.cells[pairing.en];
            const auto& cellFr = fr_.cells[pairing.fr];
            for (const auto& reference : pairing.references) {
                const auto& doorEn = cellEn.references[reference.en];
                const auto& doorFr = cellFr.references[reference.fr];
                if (!doorEn.doorDestination || !doorFr.doorDestination)
                    continue;
                auto targetsEn = interiorsEn_.find(*doorEn.doorDestination);
                auto targetsFr = interiorsFr_.find(*doorFr.doorDestination);
                if (targetsEn == interiorsEn_.end() || targetsFr == interiorsFr_.end() || targetsEn->second.size() != 1 ||
                    targetsFr->second.size() != 1)
                    continue;
                std::size_t e = targetsEn->second[0], f = targetsFr->second[0];
                if (takenEn_[e] || takenFr_[f])
                    continue;
                votesEn[e].insert(f);
                votesFr[f].insert(e);
            }
        }
        bool found = false;
        for (const auto& [e, targets] : votesEn) {
            std::size_t f = *targets.begin();
            if (targets.size() == 1 && votesFr[f].size() == 1) {
                accept(e, f, CellRule::door);
                found = true;
                continue;
            }
            std::string names;
            for (std::size_t target : targets)
                names += (names.empty() ? "\"" : ", \"") + fr_.cells[target].name + "\"";
            reasonEn_[e] = "doors of paired cells lead to it and to different French cells (" + names + ")";
        }
        for (const auto& [f, sources] : votesFr)
            if (sources.size() > 1)
                reasonFr_[f] = "doors of paired cells lead to it and to different English cells";
        return found;
    }

    bool byOverlap()
    {
        // French references of unpaired interiors by object ID and position, in buckets one unit wide.
        using Key = std::tuple<std::string, long long, long long, long long>;
        std::map<Key, std::vector<std::pair<std::size_t, std::size_t>>> buckets;
        auto bucketOf = [](float value) { return (long long)std::floor(value); };
        std::vector<std::size_t> placedFr(fr_.cells.size());
        for (std::size_t f = 0; f < fr_.cells.size(); ++f) {
            if (takenFr_[f] || !fr_.cells[f].interior())
                continue;
            const auto& refs = fr_.cells[f].references;
            for (std::size_t r = 0; r < refs.size(); ++r) {
                if (refs[r].master() != 0 || !refs[r].placement)
                    continue;
                ++placedFr[f];
                const auto& p = refs[r].placement->position;
                buckets[{lowerAscii(refs[r].id), bucketOf(p[0]), bucketOf(p[1]), bucketOf(p[2])}].push_back({f, r});
            }
        }
        // scores[e][f]: English references of e with a French reference of f at their place.
        std::map<std::size_t, std::map<std::size_t, std::size_t>> scores;
        std::vector<std::size_t> placedEn(en_.cells.size());
        for (std::size_t e = 0; e < en_.cells.size(); ++e) {
            if (takenEn_[e] || !en_.cells[e].interior())
                continue;
            for (const auto& reference : en_.cells[e].references) {
                if (reference.master() != 0 || !reference.placement)
                    continue;
                ++placedEn[e];
                const auto& p = reference.placement->position;
                std::set<std::size_t> hits;
                std::string id = lowerAscii(reference.id);
                float t = options_.tolerance;
                for (long long x = bucketOf(p[0] - t); x <= bucketOf(p[0] + t); ++x)
                    for (long long y = bucketOf(p[1] - t); y <= bucketOf(p[1] + t); ++y)
                        for (long long z = bucketOf(p[2] - t); z <= bucketOf(p[2] + t); ++z) {
                            auto found = buckets.find({id, x, y, z});
                            if (found == buckets.end())
                                continue;
                            for (auto [f, r] : found->second)
                                if (samePlace(reference, fr_.cells[f].references[r], t))
                                    hits.insert(f);
                        }
                for (std::size_t f : hits)
                    ++scores[e][f];
            }
        }
        std::map<std::size_t, std::vector<std::pair<std::size_t, std::size_t>>> byFrench; // f -> (score, e)
        for (const auto& [e, row] : scores)
            for (const auto& [f, score] : row)
                byFrench[f].push_back({score, e});
        auto best = [](std::vector<std::pair<std::size_t, std::size_t>> candidates) {
            std::sort(candidates.begin(), candidates.end(), std::greater<>());
            std::size_t second = candidates.size() > 1 ? candidates[1].first : 0;
            return std::tuple{candidates[0].second, candidates[0].first, second};
        };
        bool found = false;
        for (const auto& [e, row] : scores) {
            std::vector<std::pair<std::size_t, std::size_t>> candidates;
            for (const auto& [f, score] : row)
                candidates.push_back({score, f});
            auto [f, score, second] = best(candidates);
            auto [backE, backScore, backSecond] = best(byFrench[f]);
            std::size_t smaller = std::min(placedEn[e], placedFr[f]);
            bool clear = score >= options_.minimumOverlap && double(score) >= options_.overlapShare * double(smaller) &&
                         double(score) >= options_.margin * double(second) && backE == e &&
                         double(score) >= options_.margin * double(backSecond);
            if (clear && !takenFr_[f]) {
                accept(e, f, CellRule::overlap);
                found = true;
                continue;
            }
            overlapEn_[e] = "no clear overlap: " + std::to_string(score) + " of its " + std::to_string(placedEn[e]) +
                           " placed references are found in French cell \"" + fr_.cells[f].name + "\" (next best " +
                           std::to_string(std::max(second, backSecond)) + ")";
            overlapFr_[f] = "no clear overlap with English cell \"" + en_.cells[e].name + "\"";
        }
        return found;
    }

    const PluginCells& en_;
    const PluginCells& fr_;
    PairingOptions options_;
    std::vector<bool> takenEn_, takenFr_;
    std::vector<std::string> reasonEn_, reasonFr_;   // of the grid and door rules
    std::vector<std::string> overlapEn_, overlapFr_; // of the last overlap round
    std::map<std::string, std::vector<std::size_t>> interiorsEn_, interiorsFr_;
    PairingResult result_;
};

} // namespace

PairingResult pairEditions(const PluginCells& english, const PluginCells& french, const PairingOptions& options)
{
    return EditionPairer(english, french, options).run();
}
