#include "lib/masters/master_cells.h"

#include "lib/pairing/reference_pairing.h"
#include "lib/files/file_access.h"
#include "lib/files/patch_error.h"
#include "lib/records/parallel_for.h"
#include "lib/records/record_reader.h"
#include "lib/utils.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace {

constexpr std::size_t recordHeaderSize = 16;
// A piece is handed to a thread once it holds this much; reads grow to it over a run of CELL
// records and start again small after a record skipped, so that a skipped record is rarely read.
constexpr std::size_t pieceBytes = std::size_t(256) << 10;
constexpr std::size_t probeBytes = std::size_t(4) << 10;
constexpr std::uint32_t noText = 0xFFFFFFFF; // no number yet, or details no plugin's reference has

enum ReferenceFlags : std::uint8_t { deletedFlag = 1, temporaryFlag = 2, movedFlag = 4, placedFlag = 8, doorFlag = 16 };

std::uint64_t recordHeaderBits(const std::uint8_t* header)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, header, sizeof bits);
    return bits;
}

// Bytes held without being set first.
class Buffer {
public:
    Buffer() = default;
    Buffer(Buffer&& other) noexcept { *this = std::move(other); }
    Buffer& operator=(Buffer&& other) noexcept
    {
        bytes_ = std::move(other.bytes_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        return *this;
    }
    std::uint8_t* data() { return bytes_.get(); }
    std::size_t size() const { return size_; }
    // Grows to `size`, keeping what it holds.
    void resize(std::size_t size)
    {
        if (size > capacity_) {
            const std::size_t capacity = std::max(size, pieceBytes + probeBytes);
            std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[capacity]);
            if (size_)
                std::memcpy(bytes.get(), bytes_.get(), size_);
            bytes_ = std::move(bytes);
            capacity_ = capacity;
        }
        size_ = size;
    }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0, capacity_ = 0;
};

// A CELL record of a piece.
struct PieceCell {
    std::uint64_t offset = 0;   // in the file
    std::size_t at = 0;         // in the piece's bytes
    std::size_t length = 0;     // header included
    std::size_t number = 0;     // of the record in the file
};

// A reference's place, for the search by content, by its texts' numbers in its piece.
struct PlaceFound {
    std::uint32_t cell = 0;     // of the piece's cells
    std::uint32_t id = 0;
    std::uint32_t details = 0;  // noText: details no plugin's reference has
    Placement placement;
};

// The entry of `reference` in `entries`, pairs (reference, what it has) in order of reference,
// moving `at` up to it: one walk through the entries for the references taken in order.
template <class Entries>
const typename Entries::value_type* entryOf(const Entries& entries, typename Entries::const_iterator& at, std::uint32_t reference)
{
    while (at != entries.end() && at->first < reference)
        ++at;
    return at != entries.end() && at->first == reference ? &*at : nullptr;
}

} // namespace

struct MasterCells::Kept {
    std::shared_ptr<TextPool> pool = std::make_shared<TextPool>();
    std::vector<PoolText> texts;
    std::vector<KeptReference> references;
    std::vector<std::uint8_t> flags;                             // of each reference
    std::vector<std::pair<std::uint32_t, std::uint32_t>> doors;  // (reference, its DNAM's text), in order
    std::vector<std::pair<std::uint32_t, std::uint32_t>> moves;  // (reference, its MVRF's offset), in order
    // (reference, its rotation), in order: with a filter only of a placed reference whose object
    // its cell holds more than once, the members of a stack that the rotation may tell apart (the
    // pairing's places hold the rotations of the rest); without one, of every placed reference.
    std::vector<std::pair<std::uint32_t, std::array<float, 3>>> rotations;

    // Read by a thread, then merged and let go.
    Buffer bytes;
    std::vector<PieceCell> pieceCells;
    std::vector<CellRecord> cells;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans; // (first, count) of each of cells
    std::vector<std::uint64_t> recordHeaders;
    std::vector<PlaceFound> places;
    std::exception_ptr error;   // the first fault among its cells: the cells before it are read
    std::atomic<bool> parsed{false};
};

namespace {

// Parses the CELL records of one piece in place, keeping what the filter keeps.
class PieceParser {
public:
    PieceParser(const std::string& fileName, const std::optional<MasterCellFilter>& filter, MasterCells::Kept& kept)
        : fileName_(fileName), filter_(filter), kept_(kept)
    {
    }

    // Parses the piece, and gives back its bytes.
    Buffer run()
    {
        reserve();
        try {
            for (const PieceCell& cell : kept_.pieceCells)
                parse(cell);
        } catch (...) {
            kept_.error = std::current_exception();
        }
        kept_.references.shrink_to_fit();
        kept_.flags.shrink_to_fit();
        kept_.rotations.shrink_to_fit();
        std::vector<PieceCell>().swap(kept_.pieceCells);
        return std::move(kept_.bytes);
    }

    // The sink of walkCellRecord.
    void name(std::string_view text) { cell_->name = text; }
    void data(std::uint32_t flags, std::int32_t x, std::int32_t y)
    {
        cell_->flags = flags;
        cell_->gridX = x;
        cell_->gridY = y;
    }
    void reference(std::uint32_t frmr, std::size_t offset, bool temporary, std::optional<std::size_t> moveOffset)
    {
        reference_ = MasterCells::KeptReference();
        reference_.frmr = frmr;
        reference_.offset = std::uint32_t(offset - dataOffset_);
        flags_ = std::uint8_t((temporary ? temporaryFlag : 0) | (moveOffset ? movedFlag : 0));
        moveOffset_ = moveOffset.value_or(0);
        id_ = {};
        door_.reset();
        details_.clear();
    }
    void id(std::string_view text) { id_ = text; }
    void placement(const Placement& placement)
    {
        reference_.position = placement.position;
        rotation_ = placement.rotation;
        flags_ |= placedFlag;
    }
    void deleted() { flags_ |= deletedFlag; }
    void door(std::string_view text) { door_ = text; }
    void detail(const Subrecord& subrecord) { appendDetail(details_, subrecord); }
    void end()
    {
        if (filter_) {
            if (reference_.frmr >> 24 != 0)
                return;
            const std::optional<std::uint32_t> id = wantedObject(id_);
            if (!id)
                return;
            reference_.id = *id;
        } else {
            reference_.id = number(id_);
        }
        reference_.details = number(details_);
        const auto index = std::uint32_t(kept_.references.size());
        if (door_) {
            flags_ |= doorFlag;
            kept_.doors.emplace_back(index, number(*door_));
        }
        if (flags_ & movedFlag)
            kept_.moves.emplace_back(index, std::uint32_t(moveOffset_ - dataOffset_));
        kept_.references.push_back(reference_);
        kept_.flags.push_back(flags_);
        if (flags_ & placedFlag)
            cellRotations_.emplace_back(index, rotation_);
        if (cell_->interior() && reference_.frmr >> 24 == 0 && (flags_ & placedFlag) && nearThePlugins(reference_.id))
            kept_.places.push_back({std::uint32_t(kept_.cells.size() - 1), reference_.id, knownDetails(reference_.details),
                                    Placement{reference_.position, rotation_}});
    }

private:
    // Room for every reference of the piece's cells, so that what is kept is not copied as it grows;
    // the room a filter leaves is given back once the piece is parsed.
    void reserve()
    {
        std::size_t references = 0;
        for (const PieceCell& cell : kept_.pieceCells) {
            const std::uint8_t* bytes = kept_.bytes.data() + cell.at;
            for (std::size_t at = recordHeaderSize; at + 8 <= cell.length;) {
                references += std::memcmp(bytes + at, "FRMR", 4) == 0;
                at += 8 + std::size_t(readU32(std::span(bytes + at, 8), 4));
            }
        }
        kept_.references.reserve(references);
        kept_.flags.reserve(references);
        kept_.cells.reserve(kept_.pieceCells.size());
        kept_.spans.reserve(kept_.pieceCells.size());
        kept_.recordHeaders.reserve(kept_.pieceCells.size());
    }

    void parse(const PieceCell& piece)
    {
        RecordReader reader(fileName_, std::span<const std::uint8_t>(kept_.bytes.data() + piece.at, piece.length), std::size_t(piece.offset),
                            piece.number);
        const std::optional<Record> record = reader.nextChecked();
        if (filter_ && unwantedExterior(*record))
            return;
        CellRecord& cell = kept_.cells.emplace_back();
        cell.record = record->number;
        cell.offset = record->offset;
        cell_ = &cell;
        dataOffset_ = record->offset + recordHeaderSize;
        const std::size_t first = kept_.references.size();
        cellRotations_.clear();
        walkCellRecord(reader, *record, *this);
        keepRotations();
        kept_.spans.emplace_back(std::uint32_t(first), std::uint32_t(kept_.references.size() - first));
        kept_.recordHeaders.push_back(recordHeaderBits(record->bytes.data()));
    }

    // Keeps the rotations of the cell just parsed that the pairing may ask for. With a filter, those
    // of the members of a stack only: the references of one object that lie within `stackReach` of
    // each other on every axis, twice (and more) the reach of the pairing's very place (0.05), which
    // tells apart by their rotations only those at one very place.
    void keepRotations()
    {
        if (!filter_) {
            kept_.rotations.insert(kept_.rotations.end(), cellRotations_.begin(), cellRotations_.end());
            return;
        }
        if (cellRotations_.size() < 2)
            return;
        constexpr float stackReach = 1.0f;
        order_.clear();
        for (std::uint32_t i = 0; i < cellRotations_.size(); ++i) {
            const MasterCells::KeptReference& kept = kept_.references[cellRotations_[i].first];
            order_.push_back({idKey(kept.id), kept.position[0], i});
        }
        std::sort(order_.begin(), order_.end(), [](const auto& a, const auto& b) {
            return a.key != b.key ? a.key < b.key : a.x != b.x ? a.x < b.x : a.at < b.at;
        });
        stacked_.assign(cellRotations_.size(), false);
        for (std::size_t i = 0; i < order_.size(); ++i)
            for (std::size_t j = i + 1; j < order_.size() && order_[j].key == order_[i].key && order_[j].x - order_[i].x <= stackReach; ++j) {
                const auto& a = kept_.references[cellRotations_[order_[i].at].first].position;
                const auto& b = kept_.references[cellRotations_[order_[j].at].first].position;
                if (std::fabs(a[1] - b[1]) <= stackReach && std::fabs(a[2] - b[2]) <= stackReach)
                    stacked_[order_[i].at] = stacked_[order_[j].at] = true;
            }
        for (std::size_t i = 0; i < cellRotations_.size(); ++i)
            if (stacked_[i])
                kept_.rotations.push_back(cellRotations_[i]);
    }

    // Whether a CELL record is an exterior at a grid the filter does not want (read from its DATA).
    bool unwantedExterior(const Record& record) const
    {
        bool unwanted = false;
        forEachSubrecord(record, [&](const Subrecord& subrecord) {
            if (subrecord.is("FRMR") || subrecord.is("MVRF"))
                return false;
            if (subrecord.is("DATA") && subrecord.data.size() == 12) {
                unwanted = (readU32(subrecord.data, 0) & 0x01) == 0 &&
                           !filter_->grids.contains({readI32(subrecord.data, 4), readI32(subrecord.data, 8)});
                return false;
            }
            return true;
        });
        return unwanted;
    }

    // The number of an object's ID when the filter wants it: an ID is hashed once per reference.
    std::optional<std::uint32_t> wantedObject(std::string_view id)
    {
        auto [known, added] = objects_.try_emplace(id, unwanted);
        if (added && filter_->objects.contains(lowerAscii(id)))
            known->second = number(id);
        return known->second == unwanted ? std::nullopt : std::optional(known->second);
    }

    std::uint32_t number(std::string_view text)
    {
        auto found = numbers_.find(text);
        if (found != numbers_.end())
            return found->second;
        const PoolText pooled = kept_.pool->intern(text);
        const auto number = std::uint32_t(kept_.texts.size());
        kept_.texts.push_back(pooled);
        numbers_.emplace(std::string_view(pooled), number);
        return number;
    }

    // Whether a text's number is of details some plugin's reference has (when the filter says).
    std::uint32_t knownDetails(std::uint32_t details)
    {
        if (!filter_)
            return details;
        if (known_.size() <= details)
            known_.resize(kept_.texts.size(), -1);
        if (known_[details] < 0)
            known_[details] = filter_->details.contains(kept_.texts[details].str());
        return known_[details] ? details : noText;
    }

    bool nearThePlugins(std::uint32_t id)
    {
        if (!filter_)
            return true;
        return filter_->squares.near(idKey(id), Placement{reference_.position, {}});
    }

    // PlaceSquares::idKey of a text, by its number: an ID's, computed once.
    std::uint64_t idKey(std::uint32_t id)
    {
        if (idKeys_.size() <= id)
            idKeys_.resize(kept_.texts.size());
        if (!idKeys_[id])
            idKeys_[id] = PlaceSquares::idKey(kept_.texts[id].str());
        return *idKeys_[id];
    }

    const std::string& fileName_;
    const std::optional<MasterCellFilter>& filter_;
    MasterCells::Kept& kept_;
    CellRecord* cell_ = nullptr;
    std::size_t dataOffset_ = 0;
    MasterCells::KeptReference reference_;
    std::uint8_t flags_ = 0;
    std::size_t moveOffset_ = 0;
    std::string_view id_;
    std::optional<std::string_view> door_;
    std::string details_;
    std::unordered_map<std::string_view, std::uint32_t> numbers_; // views of the pool's texts
    static constexpr std::uint32_t unwanted = noText;
    std::unordered_map<std::string_view, std::uint32_t> objects_; // views of the piece's bytes: their numbers, or unwanted
    std::vector<signed char> known_;                               // by text number: -1 not yet asked
    std::vector<std::optional<std::uint64_t>> idKeys_;             // by text number
    std::array<float, 3> rotation_{};
    std::vector<std::pair<std::uint32_t, std::array<float, 3>>> cellRotations_; // of the cell's placed references
    struct Ordered {
        std::uint64_t key; // the object's idKey
        float x;
        std::uint32_t at;  // in cellRotations_
    };
    std::vector<Ordered> order_;  // the cell's placed references by object, then x
    std::vector<bool> stacked_;   // of cellRotations_: a member of a stack
};

// Pieces handed to a few threads, at most a few of them waiting. A queue made `closed` holds the
// pieces until open(): what parses them (the filter) is not ready yet.
class PieceQueue {
public:
    // The walk reads far faster than a thread parses: a few pieces waiting keep every thread busy,
    // and each more would only hold its bytes. Closed, it holds more, so that the reading goes on
    // meanwhile: a few MiB.
    // `parsed` is called after each piece is parsed, on the thread that parsed it.
    PieceQueue(const std::string& fileName, const std::optional<MasterCellFilter>& filter, std::size_t threads, bool closed,
               std::function<void()> parsed)
        : fileName_(fileName), filter_(filter), limit_(std::max<std::size_t>(2, threads / 4)), parsed_(std::move(parsed)), open_(!closed)
    {
        if (threads > 1)
            for (std::size_t t = 0; t < threads; ++t)
                threads_.emplace_back([this] { work(); });
    }
    ~PieceQueue() { finish(); }

    // Lets the pieces be parsed, or each fail with `error` (its filter could not be made).
    void open(std::exception_ptr error)
    {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
            error_ = std::move(error);
        }
        pieceWaits_.notify_all();
        opened_.notify_all();
    }

    void push(MasterCells::Kept& kept)
    {
        if (threads_.empty()) {
            {
                std::unique_lock lock(mutex_);
                opened_.wait(lock, [&] { return open_; });
            }
            parse(kept);
            return;
        }
        std::unique_lock lock(mutex_);
        roomLeft_.wait(lock, [&] { return waiting_.size() < (open_ ? limit_ : heldClosed); });
        waiting_.push_back(&kept);
        if (open_)
            pieceWaits_.notify_one();
    }
    // A buffer a piece is done with, or a new one: the pieces' bytes take the same few buffers in turn.
    Buffer takeBuffer()
    {
        std::lock_guard lock(mutex_);
        if (free_.empty())
            return Buffer();
        Buffer buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
    }
    void finish()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        pieceWaits_.notify_all();
        for (auto& thread : threads_)
            thread.join();
        threads_.clear();
    }

    // Takes back a buffer a piece is done with.
    void giveBack(Buffer buffer)
    {
        buffer.resize(0);
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(buffer));
    }

private:
    // Parses a piece once the queue is open.
    void parse(MasterCells::Kept& kept)
    {
        if (error_) {
            kept.error = error_;
            giveBack(std::move(kept.bytes));
        } else {
            giveBack(PieceParser(fileName_, filter_, kept).run());
        }
        kept.parsed.store(true, std::memory_order_release);
        parsed_();
    }

    void work()
    {
        for (;;) {
            MasterCells::Kept* kept = nullptr;
            {
                std::unique_lock lock(mutex_);
                pieceWaits_.wait(lock, [&] { return (done_ && (open_ || waiting_.empty())) || (open_ && !waiting_.empty()); });
                if (waiting_.empty())
                    return;
                kept = waiting_.front();
                waiting_.pop_front();
            }
            roomLeft_.notify_one();
            parse(*kept);
        }
    }

    static constexpr std::size_t heldClosed = 32; // pieces: 8 MiB
    const std::string& fileName_;
    const std::optional<MasterCellFilter>& filter_;
    const std::size_t limit_;
    const std::function<void()> parsed_;
    std::mutex mutex_;
    std::condition_variable pieceWaits_, roomLeft_, opened_;
    bool open_;
    std::exception_ptr error_; // set before open_, read after
    std::deque<MasterCells::Kept*> waiting_;
    std::vector<Buffer> free_;
    bool done_ = false;
    std::vector<std::thread> threads_;
};

// The walk of a master's records, by their headers: the CELL records gathered into pieces, read
// from the file in reads that grow over a run of them.
class RecordWalk {
public:
    // `pieces` is grown under `piecesMutex`, so that the pieces handed off are merged meanwhile.
    RecordWalk(InputFile& file, std::vector<std::unique_ptr<MasterCells::Kept>>& pieces, std::mutex& piecesMutex, PieceQueue& queue)
        : file_(file), size_(file.measuredSize()), pieces_(pieces), piecesMutex_(piecesMutex), queue_(queue)
    {
    }

    // Makes [at, at + length) of the file (which holds it) be in the current piece; gives where.
    const std::uint8_t* hold(std::uint64_t at, std::size_t length)
    {
        if (piece_ && at >= segmentStart_ && at + length <= segmentStart_ + segmentLength_)
            return piece_->bytes.data() + segmentAt_ + (at - segmentStart_);
        const bool within = piece_ && at >= segmentStart_ && at < segmentStart_ + segmentLength_;
        // Reads grow over a run of records read, or skipped by less than a probe: small records
        // take a few large reads rather than one each.
        const bool near = piece_ && at >= segmentStart_ && at <= segmentStart_ + segmentLength_ + probeBytes;
        readAhead_ = near ? std::min(2 * readAhead_, pieceBytes) : probeBytes;
        if (piece_ && piece_->pieceCells.empty() && piece_->bytes.size() >= pieceBytes) {
            // A piece without cells holds only what was read to be skipped: its buffer starts again.
            std::size_t carried = 0;
            if (within) {
                carried = std::size_t(segmentStart_ + segmentLength_ - at);
                std::memmove(piece_->bytes.data(), piece_->bytes.data() + segmentAt_ + (at - segmentStart_), carried);
            }
            piece_->bytes.resize(carried);
            segmentAt_ = 0;
            segmentStart_ = at;
            segmentLength_ = carried;
        } else if (!piece_ || piece_->bytes.size() >= pieceBytes) {
            // What the next record has of the current segment goes with it into the next piece.
            std::unique_ptr<MasterCells::Kept> next = std::make_unique<MasterCells::Kept>();
            next->bytes = queue_.takeBuffer();
            std::size_t carried = 0;
            if (within) {
                carried = std::size_t(segmentStart_ + segmentLength_ - at);
                next->bytes.resize(carried);
                std::memcpy(next->bytes.data(), piece_->bytes.data() + segmentAt_ + (at - segmentStart_), carried);
            }
            handOff();
            piece_ = std::move(next);
            cellsEnd_ = 0;
            segmentAt_ = 0;
            segmentStart_ = at;
            segmentLength_ = carried;
        } else if (!within) {
            // What was read past the piece's last cell was only read to be skipped.
            segmentAt_ = cellsEnd_;
            piece_->bytes.resize(cellsEnd_);
            segmentStart_ = at;
            segmentLength_ = 0;
        }
        const std::uint64_t end = std::min<std::uint64_t>(size_, at + std::max<std::uint64_t>(length, readAhead_));
        const std::uint64_t from = segmentStart_ + segmentLength_;
        const auto wanted = std::size_t(end - from);
        piece_->bytes.resize(segmentAt_ + segmentLength_ + wanted);
        long long got = readAt(file_.descriptor(), piece_->bytes.data() + segmentAt_ + segmentLength_, wanted, from);
        if (got < 0)
            throw readFailure(file_.path(), std::generic_category().message(errno));
        if (std::size_t(got) < wanted)
            throw readFailure(file_.path(), "it was changed while it was read", PatchProblem::changed);
        segmentLength_ += wanted;
        return piece_->bytes.data() + segmentAt_ + (at - segmentStart_);
    }

    void addCell(std::uint64_t at, std::size_t length, std::size_t number)
    {
        const std::uint8_t* bytes = hold(at, length); // first: it may begin another piece
        piece_->pieceCells.push_back({at, std::size_t(bytes - piece_->bytes.data()), length, number});
        cellsEnd_ = std::size_t(bytes - piece_->bytes.data()) + length;
    }

    // Hands the current piece to the threads.
    void handOff()
    {
        if (!piece_)
            return;
        if (piece_->pieceCells.empty()) {
            queue_.giveBack(std::move(piece_->bytes));
            piece_.reset();
            return;
        }
        MasterCells::Kept& kept = *piece_;
        {
            std::lock_guard lock(piecesMutex_);
            pieces_.push_back(std::move(piece_));
        }
        queue_.push(kept);
    }

private:
    InputFile& file_;
    std::uint64_t size_;
    std::vector<std::unique_ptr<MasterCells::Kept>>& pieces_;
    std::mutex& piecesMutex_;
    PieceQueue& queue_;
    std::unique_ptr<MasterCells::Kept> piece_;
    std::size_t cellsEnd_ = 0;          // where the current piece's last cell ends in its bytes
    std::size_t segmentAt_ = 0;         // where the last read stretch lies in the piece's bytes
    std::uint64_t segmentStart_ = 0;    // and in the file
    std::size_t segmentLength_ = 0;
    std::size_t readAhead_ = probeBytes;
};

} // namespace

MasterCells::MasterCells(InputFile& file, std::optional<MasterCellFilter> filter, std::size_t threads)
    : file_(file), filter_(std::move(filter)), places_(filter_ ? &filter_->details : nullptr, filter_ ? &filter_->squares : nullptr)
{
    read(threads, {});
}

MasterCells::MasterCells(InputFile& file, const std::function<MasterCellFilter()>& makeFilter, std::size_t threads)
    : file_(file), filter_(MasterCellFilter()), places_(&filter_->details, &filter_->squares)
{
    read(threads, makeFilter);
}

void MasterCells::read(std::size_t threads, const std::function<MasterCellFilter()>& makeFilter)
{
    InputFile& file = file_;
    const std::string& name = file.path();
    const std::uint64_t size = file.measuredSize();
    if (size > largestCellFile)
        throw readFailure(name, "the file (" + std::to_string(size) + " bytes) is larger than the 4 GiB its references can be read in",
                          PatchProblem::tooLarge);
    std::exception_ptr walkError, filterError;
    {
        // The pieces are merged in order by the threads that parse them, whichever finds the merge free.
        PieceQueue queue(name, filter_, threads == 0 ? workerThreads() : threads, bool(makeFilter), [this] {
            std::unique_lock lock(merging_, std::try_to_lock);
            if (lock)
                mergeParsed();
        });
        // The filter is made beside the walk, into the filter the places already point into; the
        // pieces wait for it.
        std::jthread making;
        if (makeFilter)
            making = std::jthread([&] {
                try {
                    *filter_ = makeFilter();
                } catch (...) {
                    filterError = std::current_exception();
                }
                queue.open(filterError);
            });
        RecordWalk walk(file, kept_, piecesMutex_, queue);
        try {
            std::uint64_t at = 0;
            for (std::size_t number = 0; at < size || number == 0; ++number) {
                // What the file holds from here, when it is too little for a record: the reader words the fault.
                auto failOnTheRest = [&](std::size_t length) {
                    const std::uint8_t* rest = walk.hold(at, std::size_t(size - at));
                    RecordReader reader(name, std::span<const std::uint8_t>(rest, std::size_t(size - at)), std::size_t(at), number);
                    reader.nextChecked();
                    throw RecordError(name + ": record " + std::to_string(number) + " at offset " + hexOffset(std::size_t(at)) +
                                          ": it needs " + std::to_string(length) + " bytes",
                                      std::size_t(at));
                };
                if (size - at < recordHeaderSize)
                    failOnTheRest(recordHeaderSize);
                const std::uint8_t* header = walk.hold(at, recordHeaderSize);
                const std::uint64_t length = recordHeaderSize + std::uint64_t(readU32(std::span(header, recordHeaderSize), 4));
                const bool cell = number != 0 && std::memcmp(header, "CELL", 4) == 0;
                if (length > size - at) {
                    if (size - at > pieceBytes) // the reader's own words, without reading the rest of the file
                        throw RecordError(name + ": record " + std::to_string(number) + " at offset " + hexOffset(std::size_t(at)) +
                                              ": its data of " + std::to_string(length - recordHeaderSize) +
                                              " bytes runs past the end of the file (" + std::to_string(size - at - recordHeaderSize) +
                                              " bytes are left)",
                                          std::size_t(at));
                    failOnTheRest(std::size_t(length));
                }
                if (number == 0) {
                    const std::uint8_t* bytes = walk.hold(at, std::size_t(length));
                    RecordReader reader(name, std::span<const std::uint8_t>(bytes, std::size_t(length)), std::size_t(at), number);
                    masters_ = mastersOf(*reader.nextChecked());
                } else if (cell) {
                    walk.addCell(at, std::size_t(length), number);
                }
                at += length;
            }
            walk.handOff();
        } catch (...) {
            walkError = std::current_exception();
            walk.handOff(); // its cells lie before the fault, and may hold an earlier one
        }
        if (making.joinable())
            making.join();
        queue.finish();
    }
    if (filterError)
        std::rethrow_exception(filterError);
    mergeParsed();
    // In the file's order: the first fault, which a piece found or else the walk (past every piece
    // it handed off).
    if (pieceError_)
        std::rethrow_exception(pieceError_);
    if (walkError)
        std::rethrow_exception(walkError);
    if (filter_) {
        dropUntakable();
        // The places are gathered: what chose them is not needed any more.
        filter_->squares.release();
        std::unordered_set<std::string>().swap(filter_->details);
        std::unordered_set<std::string>().swap(filter_->objects);
    }
    file.checkUnchanged();
}

// Merges the pieces parsed, in order, up to the first not parsed yet or with a fault: what they
// keep for the merge only goes as soon as it can.
void MasterCells::mergeParsed()
{
    for (; !pieceError_; ++merged_) {
        Kept* next = nullptr;
        {
            std::lock_guard lock(piecesMutex_);
            if (merged_ < kept_.size())
                next = kept_[merged_].get();
        }
        if (!next || !next->parsed.load(std::memory_order_acquire))
            return;
        Kept& kept = *next;
        if (kept.error) {
            pieceError_ = kept.error;
            return;
        }
        const std::size_t firstCell = headers_.size();
        for (std::size_t c = 0; c < kept.cells.size(); ++c) {
            headers_.push_back(std::move(kept.cells[c]));
            spans_.push_back({std::uint32_t(merged_), kept.spans[c].first, kept.spans[c].second, kept.recordHeaders[c]});
        }
        std::vector<std::uint32_t> ids(kept.texts.size(), noText), details(kept.texts.size(), noText);
        for (const PlaceFound& found : kept.places) {
            FrenchPlace place;
            place.cell = std::uint32_t(firstCell + found.cell);
            if (ids[found.id] == noText)
                ids[found.id] = places_.numberId(kept.texts[found.id].str());
            place.id = ids[found.id];
            if (found.details == noText)
                place.details = FrenchPlaces::otherDetails;
            else {
                if (details[found.details] == noText)
                    details[found.details] = places_.numberDetails(kept.texts[found.details].str());
                place.details = details[found.details];
            }
            place.placement = found.placement;
            places_.add(place);
        }
        std::vector<CellRecord>().swap(kept.cells);
        decltype(kept.spans)().swap(kept.spans);
        std::vector<std::uint64_t>().swap(kept.recordHeaders);
        std::vector<PlaceFound>().swap(kept.places);
        // What the threads held for a while goes back to the system as the reading goes on, so
        // that it is not held beside what the reading keeps.
        if (merged_ % 32 == 31)
            releaseFreeMemory();
    }
}

void MasterCells::dropUntakable()
{
    // A pairing takes an interior it finds by content (then a place of it lies near the plugins')
    // or one a door leads to (by the destination of one of the master's doors).
    std::unordered_set<std::string_view> doorNames;
    for (const auto& kept : kept_)
        for (const auto& door : kept->doors)
            doorNames.insert(kept->texts[door.second].str());
    std::vector<bool> placed(headers_.size());
    for (const FrenchPlace& place : places_.places())
        placed[place.cell] = true;
    auto untakable = [&](std::size_t c) { return headers_[c].interior() && !placed[c] && !doorNames.contains(headers_[c].name); };
    for (std::size_t c = 0; c < headers_.size();) {
        Kept& kept = *kept_[spans_[c].kept];
        const std::size_t begin = c;
        std::size_t references = 0;
        for (; c < headers_.size() && kept_[spans_[c].kept].get() == &kept; ++c)
            references += untakable(c) ? 0 : spans_[c].count;
        if (references == kept.references.size())
            continue;
        std::vector<KeptReference> keptReferences;
        std::vector<std::uint8_t> flags;
        decltype(kept.doors) doors;
        decltype(kept.moves) moves;
        decltype(kept.rotations) rotations;
        keptReferences.reserve(references);
        flags.reserve(references);
        auto door = kept.doors.cbegin();
        auto move = kept.moves.cbegin();
        auto rotation = kept.rotations.cbegin();
        // An entry of reference `r` goes with it, as the entry of its new place.
        auto carry = [&](const auto& entries, auto& at, auto& into, std::uint32_t r) {
            if (const auto* entry = entryOf(entries, at, r))
                into.emplace_back(std::uint32_t(keptReferences.size()), entry->second);
        };
        for (std::size_t d = begin; d < c; ++d) {
            CellSpan& span = spans_[d];
            const auto first = std::uint32_t(keptReferences.size());
            if (!untakable(d))
                for (std::uint32_t r = span.first; r < span.first + span.count; ++r) {
                    carry(kept.doors, door, doors, r);
                    carry(kept.moves, move, moves, r);
                    carry(kept.rotations, rotation, rotations, r);
                    keptReferences.push_back(kept.references[r]);
                    flags.push_back(kept.flags[r]);
                }
            span.count = std::uint32_t(keptReferences.size()) - first;
            span.first = first;
        }
        kept.references.swap(keptReferences);
        kept.flags.swap(flags);
        kept.doors.swap(doors);
        kept.moves.swap(moves);
        kept.rotations.swap(rotations);
    }
}

MasterCells::~MasterCells() = default;

void MasterCells::checkFile(std::size_t cell)
{
    const char* changed = "it was changed while it was read";
    try {
        file_.checkUnchanged();
    } catch (const PatchError& error) {
        if (error.failure().detail == "it was changed while it was patched")
            throw readFailure(file_.path(), changed, PatchProblem::changed);
        throw;
    }
    std::uint8_t header[recordHeaderSize];
    long long got = readAt(file_.descriptor(), header, sizeof header, headers_[cell].offset);
    if (got < 0)
        throw readFailure(file_.path(), std::generic_category().message(errno));
    if (std::size_t(got) < sizeof header || recordHeaderBits(header) != spans_[cell].recordHeader)
        throw readFailure(file_.path(), changed, PatchProblem::changed);
}

const CellRecord& MasterCells::withReferences(std::size_t cell)
{
    if (loadedCell_ == cell)
        return loaded_;
    loadedCell_.reset();
    withReferences(cell, loaded_);
    loadedCell_ = cell;
    return loaded_;
}

const CellRecord& MasterCells::withReferences(std::size_t cell, CellRecord& into)
{
    if (!checked_.load(std::memory_order_acquire)) {
        std::lock_guard lock(checking_);
        if (!checked_.load(std::memory_order_relaxed)) {
            checkFile(cell); // a failure leaves it unchecked: the next cell taken checks again
            checked_.store(true, std::memory_order_release);
        }
    }
    const CellRecord& header = headers_[cell];
    const CellSpan& span = spans_[cell];
    const Kept& kept = *kept_[span.kept];
    into.record = header.record;
    into.offset = header.offset;
    into.name = header.name;
    into.flags = header.flags;
    into.gridX = header.gridX;
    into.gridY = header.gridY;
    into.texts = kept.pool;
    into.references.clear();
    into.references.reserve(span.count);
    const std::size_t data = header.offset + recordHeaderSize;
    auto firstOf = [&](const auto& entries) {
        return std::lower_bound(entries.cbegin(), entries.cend(), span.first, [](const auto& entry, std::uint32_t r) { return entry.first < r; });
    };
    auto move = firstOf(kept.moves);
    auto door = firstOf(kept.doors);
    auto rotation = firstOf(kept.rotations);
    for (std::uint32_t r = span.first; r < span.first + span.count; ++r) {
        const KeptReference& from = kept.references[r];
        const std::uint8_t flags = kept.flags[r];
        CellReference& reference = into.references.emplace_back();
        reference.frmr = from.frmr;
        reference.deleted = flags & deletedFlag;
        reference.temporary = flags & temporaryFlag;
        reference.moved = flags & movedFlag;
        reference.offset = std::uint32_t(data + from.offset);
        if (reference.moved)
            reference.moveOffset = std::uint32_t(data + entryOf(kept.moves, move, r)->second);
        reference.id = kept.texts[from.id];
        reference.details = kept.texts[from.details];
        if (flags & doorFlag)
            reference.doorDestination = kept.texts[entryOf(kept.doors, door, r)->second];
        if (flags & placedFlag) {
            const auto* turned = entryOf(kept.rotations, rotation, r);
            reference.placement = Placement{from.position, turned ? turned->second : std::array<float, 3>{}};
        }
    }
    return into;
}

MasterCellFilter masterCellFilter(const PluginCells& plugin, std::uint8_t position)
{
    MasterCellFilter filter;
    addToFilter(filter, plugin, position);
    filter.squares.finish();
    return filter;
}

void addToFilter(MasterCellFilter& filter, const PluginCells& plugin, std::uint8_t position)
{
    std::size_t placed = 0;
    for (const auto& cell : plugin.cells)
        for (const auto& reference : cell.references)
            placed += cell.interior() && reference.master() == position && !reference.moved && reference.placement;
    filter.squares.reserve(filter.squares.size() + placed);
    // A plugin's texts are held once in its pools: each is looked at once.
    std::unordered_map<const std::string*, std::uint64_t> ids; // by their idKey
    std::unordered_set<const std::string*> details;
    for (const auto& cell : plugin.cells) {
        if (!cell.interior())
            filter.grids.insert({cell.gridX, cell.gridY});
        for (const auto& reference : cell.references)
            if (reference.master() == position) {
                auto [id, newId] = ids.try_emplace(&reference.id.str());
                if (newId) {
                    filter.objects.insert(lowerAscii(reference.id));
                    id->second = PlaceSquares::idKey(reference.id);
                }
                if (details.insert(&reference.details.str()).second)
                    filter.details.insert(reference.details);
                if (cell.interior() && !reference.moved)
                    filter.squares.add(id->second, reference);
            }
    }
}
