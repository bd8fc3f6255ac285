#include "lib/files/run_output.h"

#include "lib/files/background_copy.h"
#include "lib/utils.h"

#include <system_error>

RunOutput::RunOutput(std::string path, WriteOptions options) : path_(std::move(path)), options_(std::move(options)) {}

RunOutput::~RunOutput() = default;

void RunOutput::begin(int input, std::uint64_t size)
{
    std::error_code ignored;
    for (auto folder = pathFromUtf8(path_).parent_path(); !folder.empty() && !std::filesystem::exists(folder, ignored);
         folder = folder.parent_path()) {
        madeFolders_.push_back(folder);
        if (folder == folder.parent_path())
            break;
    }
    if (!openFile())
        return;
    try {
        copy_ = std::make_unique<BackgroundCopy>(*file_, input, size);
    } catch (const std::system_error&) {
        // No thread to spare: the file is copied at the end.
    }
}

// False when the file cannot be made (the failure is then kept).
bool RunOutput::openFile()
{
    if (file_)
        return true;
    try {
        file_ = std::make_unique<OutputFile>(path_, options_);
        return true;
    } catch (const PatchError& error) {
        fail(error.failure());
        return false;
    }
}

bool RunOutput::writeWhenCopied(std::span<const SmallWrite> writes, std::uint64_t end)
{
    if (!copy_ || !file_ || !copy_->waitFor(end))
        return false;
    file_->writeScattered(writes, 1);
    return true;
}

void RunOutput::fail(PatchFailure failure)
{
    if (!failure_)
        failure_ = std::move(failure);
}

std::optional<PatchFailure> RunOutput::waitForCopy()
{
    return copy_ ? copy_->wait() : std::nullopt;
}

void RunOutput::complete(int input, std::uint64_t size, std::span<const SmallWrite> writes, std::size_t threads)
{
    if (!failure_ && openFile() && !copy_)
        try {
            file_->reserve(size);
            file_->copyAt(input, 0, size);
        } catch (const PatchError& error) {
            fail(error.failure());
        }
    if (failure_)
        throw PatchError(*failure_);
    file_->writeScattered(writes, threads);
    file_->commit();
}

void RunOutput::takeBack()
{
    copy_.reset();
    file_.reset();
    failure_.reset();
    std::error_code ignored;
    for (const auto& folder : madeFolders_)
        std::filesystem::remove(folder, ignored); // only while it is empty
    madeFolders_.clear();
}
