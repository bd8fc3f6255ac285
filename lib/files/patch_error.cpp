#include "lib/files/patch_error.h"

#include <cstdio>

std::string_view kindName(PatchErrorKind kind)
{
    switch (kind) {
    case PatchErrorKind::read:
        return "read";
    case PatchErrorKind::outOfRange:
        return "out_of_range";
    case PatchErrorKind::database:
        return "database";
    case PatchErrorKind::type:
        return "type";
    case PatchErrorKind::frLength:
        return "fr_length";
    case PatchErrorKind::write:
        return "write";
    case PatchErrorKind::master:
        return "master";
    case PatchErrorKind::damaged:
        return "damaged";
    }
    return "unknown";
}

namespace {

std::string hex(std::uint64_t offset)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(offset));
    return text;
}

// "object 7 (offset 0x1c)"; "the reference at offset 0x1c" for a failure known by its offset alone.
std::string objectText(const PatchFailure& failure)
{
    if (!failure.object)
        return "the reference at offset " + hex(failure.offset.value_or(0));
    std::string text = "object " + std::to_string(*failure.object);
    if (failure.offset)
        text += " (offset " + hex(*failure.offset) + ")";
    return text;
}

// " (cell "X", object 7 (offset 0x1c) of INPUT)" for a failure at a reference, else nothing.
std::string whereInInput(const PatchFailure& failure)
{
    if (!failure.object && !failure.offset)
        return {};
    std::string text = " (";
    if (failure.cell)
        text += "cell \"" + *failure.cell + "\", ";
    return text + objectText(failure) + " of " + failure.input + ")";
}

} // namespace

std::string englishMessage(const PatchFailure& failure)
{
    switch (failure.kind) {
    case PatchErrorKind::read:
        return "cannot read file " + failure.input + ": " + failure.detail;
    case PatchErrorKind::outOfRange:
        if (!failure.cell)
            return failure.input + ": " + objectText(failure) + " is " + std::to_string(failure.length) +
                   " bytes long, too short for a record";
        return failure.input + ": the reference at " + objectText(failure) + " in cell \"" + *failure.cell + "\" is " +
               std::to_string(failure.length) + " bytes long, too short for its index";
    case PatchErrorKind::database:
        return "database " + failure.database + ": " + failure.detail + whereInInput(failure);
    case PatchErrorKind::type:
        return "database " + failure.database + ": the fr value in cell \"" + failure.cell.value_or("") + "\" for " +
               objectText(failure) + " of " + failure.input + " is " + failure.valueType + ", not a blob";
    case PatchErrorKind::frLength:
        return "database " + failure.database + ": the fr value in cell \"" + failure.cell.value_or("") + "\" for " +
               objectText(failure) + " of " + failure.input + " is " + std::to_string(failure.length) + " bytes long, not 3";
    case PatchErrorKind::write:
        return "cannot write file " + failure.output + ": " + failure.detail;
    case PatchErrorKind::master:
        return "master " + failure.master + " of " + failure.input + ": " + failure.detail;
    case PatchErrorKind::damaged:
        return failure.detail;
    }
    return failure.detail;
}

namespace {

PatchFailure failureOf(PatchErrorKind kind, PatchProblem problem, const std::string& input, const std::string& detail)
{
    PatchFailure failure;
    failure.kind = kind;
    failure.problem = problem;
    failure.input = input;
    failure.detail = detail;
    return failure;
}

} // namespace

PatchError readFailure(const std::string& input, const std::string& detail, PatchProblem problem)
{
    return PatchError(failureOf(PatchErrorKind::read, problem, input, detail));
}

PatchError writeFailure(const std::string& input, const std::string& output, const std::string& detail, PatchProblem problem)
{
    PatchFailure failure = failureOf(PatchErrorKind::write, problem, input, detail);
    failure.output = output;
    return PatchError(std::move(failure));
}

PatchError databaseFailure(const std::string& input, const std::string& database, const std::string& detail)
{
    PatchFailure failure = failureOf(PatchErrorKind::database, PatchProblem::unreadable, input, detail);
    failure.database = database;
    return PatchError(std::move(failure));
}

PatchError masterFailure(const std::string& input, const std::string& master, PatchProblem problem, const std::string& detail)
{
    PatchFailure failure = failureOf(PatchErrorKind::master, problem, input, detail);
    failure.master = master;
    return PatchError(std::move(failure));
}

PatchError damagedFailure(const std::string& input, std::uint64_t offset, const std::string& detail)
{
    PatchFailure failure = failureOf(PatchErrorKind::damaged, PatchProblem::damaged, input, detail);
    failure.offset = offset;
    return PatchError(std::move(failure));
}
