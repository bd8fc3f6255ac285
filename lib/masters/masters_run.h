#pragma once

#include "lib/masters/masters_patch.h"
#include "lib/patcher/patch_options.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class InputFile;
class PatchSink;
struct LocatedMaster;

// Where a run with `options` looks for the plugin's masters: its dataDirs, then the plugin's folder,
// then the data= folders of its openmwConfig (the user's usual openmw.cfg when it names none).
MastersOptions mastersOptionsOf(const PatchOptions& options);

// The run of a plugin whose tables come from its masters (masters_patch.h): open() reads the plugin
// whole, finds, reads and pairs its masters (the plugin's bytes let go meanwhile, and read again)
// and plans the edits; finish() checks that the plugin did
// not change and writes appDir/output/PATCHED <name>, the plugin with the plan put in, in one pass
// (nothing in a dry run; the rewrites are written into the run's copy of the plugin). The objects (the scanner's cuts of the plugin) are counted for the
// window's progress, and each rewritten reference is known by its object.
class MastersRun : private PluginBytes {
public:
    // `input`, when given, is the plugin at `inputPath` already open (see PatchRun). The run tells
    // `sink` what it does, on the thread that runs open(): the objects once the plugin is cut, then,
    // once its masters are paired, how many of its objects are finished, in file order, and each
    // reference rewritten among them (with its ID known).
    // With `library`, the masters it holds are taken from it rather than read again.
    MastersRun(std::string inputPath, PatchOptions options, MastersOptions masters, PatchSink& sink,
               std::unique_ptr<InputFile> input = nullptr, MasterLibrary* library = nullptr);
    ~MastersRun();

    // Throws PatchError: read for the plugin, master for a master, damaged for a plugin whose records
    // cannot be read.
    void open();
    void finish();

    const MastersPlan& plan() const { return plan_; }
    const std::string& output() const { return output_; }
    std::int64_t objects() const { return std::int64_t(cuts_.empty() ? 0 : cuts_.size() - 1); }
    // (object index, referenced object's ID by its number in the plan's texts) of every FRMR
    // rewrite, in file order.
    const std::vector<std::pair<std::size_t, std::uint32_t>>& rewrittenObjects() const { return rewrittenObjects_; }
    // Whether the output differs from the plugin.
    bool changesAnything() const { return plan_.changesAnything(); }

private:
    // The plugin's bytes, let go while the masters are paired and read again after: the same bytes
    // or a failure that the plugin was changed.
    std::span<const std::uint8_t> bytes() override;
    void release() override;
    std::optional<std::size_t> knownHash() const override;
    std::vector<std::uint8_t> read();
    void cut(); // finds cuts_ in content_

    std::string inputPath_;
    PatchOptions options_;
    MastersOptions masters_;
    PatchSink& sink_;
    MasterLibrary* library_;
    std::string output_;
    std::unique_ptr<InputFile> input_;
    std::vector<std::uint8_t> content_;
    std::size_t contentHash_ = 0;     // of the bytes first read
    bool hashKnown_ = false;          // contentHash_ found before the plan (through a library)
    bool released_ = false;
    std::vector<std::size_t> cuts_;
    std::exception_ptr hashingError_;
    std::exception_ptr cuttingError_;
    MastersPlan plan_;
    std::vector<std::pair<std::size_t, std::uint32_t>> rewrittenObjects_;
    // Finds contentHash_ while the plugin's cells are read, and cuts_ once its bytes are read again.
    // Last, so that they have ended before what they read and write goes, whatever open() threw.
    std::jthread hashing_;
    std::jthread cutting_;
};
