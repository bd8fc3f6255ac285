#pragma once

#include "lib/records/plugin_cells.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Pairs the references of one cell in the English and the French edition of a master: the same
// object ID (ASCII case ignored) at the same position within a tolerance on every axis, then the
// same ID in order of appearance among those left, when both editions have the same number of them
// left. A stack of references of one object at one place is told apart by their other subrecords
// (count, owner, lock ...); a stack that cannot be told apart is ambiguous and paired neither way.
// Only the file's own references (master byte 0) take part.

enum class ReferenceRule { placement, order };

std::string_view ruleName(ReferenceRule rule);

struct ReferencePair {
    std::size_t en = 0; // indices into the cells' references
    std::size_t fr = 0;
    ReferenceRule rule = ReferenceRule::placement;
};

// References of one object at one place that could not be told apart.
struct AmbiguousStack {
    std::string id;
    std::array<float, 3> position{};
    std::vector<std::size_t> en;
    std::vector<std::size_t> fr;
};

struct ReferencePairing {
    std::vector<ReferencePair> references; // by English index
    std::vector<std::size_t> unpairedEn;   // not in a pair nor in an ambiguous stack
    std::vector<std::size_t> unpairedFr;
    std::vector<AmbiguousStack> stacks;
    std::size_t placementMatches = 0;
};

// `tolerance` in game units, on each axis.
ReferencePairing pairReferences(const CellRecord& english, const CellRecord& french, float tolerance = 0.05f);

// Whether two placed references lie within `tolerance` of each other on every axis.
bool samePlace(const CellReference& a, const CellReference& b, float tolerance);

// ASCII letters in lower case; object IDs compare without regard to it.
std::string lowerAscii(std::string_view text);
