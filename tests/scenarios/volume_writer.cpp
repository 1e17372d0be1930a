/*
 * Writes self-describing blocks to a volume from several threads and later checks that each block
 * reads back as some write that could have left it there. Every write takes a fresh sequence
 * number, and two numbers per block bound what is acceptable: the last write that succeeded and
 * the last one begun. Writing threads share this state under one mutex and never overlap on a
 * block. Verification reads the bounds without that mutex, so the writers must have ended first. A
 * journal of writes can rebuild the bounds in another writer through replay.
 */
#include "tests/scenarios/volume_writer.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

namespace zelko::scenarios {
namespace {

// Applies to each reading lane and again to the merged verdict; the counts go on past it.
constexpr size_t kFaultsKept = 16;
constexpr uint32_t kVerifyChunkBlocks = 256;  // 1 MiB per read

}  // namespace

// A sequence of 0 in either bound means no such write, so a new writer accepts only zero blocks
// until it writes or replays.
VolumeWriter::VolumeWriter(VolumeIo& io, const WriterPlan& plan)
    : io_(io),
      plan_(plan),
      in_flight_(plan.blocks, false),
      completed_(plan.blocks, 0),
      newest_(plan.blocks, 0),
      excused_(plan.blocks, false) {}

// The threads use this object, and destroying a joinable thread would terminate the process.
VolumeWriter::~VolumeWriter() {
    stop();
}

void VolumeWriter::start(uint64_t writes_per_thread) {
    stopping_ = false;
    {
        // Set before any thread exists: otherwise a caller of wait_for_writes could see no thread
        // running and give up at once.
        std::lock_guard lock(mutex_);
        running_ = plan_.threads;
    }
    for (unsigned lane = 0; lane < plan_.threads; ++lane) {
        threads_.emplace_back([this, lane, writes_per_thread] { run(lane, writes_per_thread); });
    }
}

void VolumeWriter::wait() {
    for (auto& thread : threads_) {
        thread.join();
    }
    threads_.clear();
}

// Each thread finishes the write it is in and then leaves, so no range stays marked in flight.
void VolumeWriter::stop() {
    stopping_ = true;
    wait();
}

// Failed writes count too, and so do those of earlier starts and of fill. False means the threads
// ended before the count was reached.
bool VolumeWriter::wait_for_writes(uint64_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_writes_ >= count || running_ == 0; });
    return ended_writes_ >= count;
}

// Reserves the range, writes it and settles the result. Returns false only when a block of it is
// already in flight, with nothing changed; a failed write still returns true.
bool VolumeWriter::write_range(unsigned lane, uint64_t first, uint64_t count,
                               std::vector<uint8_t>& buffer) {
    uint64_t sequence = 0;
    {
        std::lock_guard lock(mutex_);
        const auto begin = in_flight_.begin() + static_cast<ptrdiff_t>(first);
        if (std::any_of(begin, begin + static_cast<ptrdiff_t>(count), [](bool b) { return b; })) {
            return false;
        }
        std::fill(begin, begin + static_cast<ptrdiff_t>(count), true);
        sequence = ++next_sequence_;
        // Raised before the I/O, since even a write that fails may have reached the media. If
        // sequence 5 succeeded and 9 failed, the block may read as anything from 5 to 9.
        for (uint64_t block = first; block < first + count; ++block) {
            newest_[block] = sequence;
        }
        // Called under the mutex, so events are journaled in the order the state changes, and a
        // write's beginning is on record before its data goes out.
        if (journal_) {
            journal_({false, first, count, sequence});
        }
    }
    // Needs no lock: the sequence is fixed and the buffer belongs to this lane.
    for (uint64_t i = 0; i < count; ++i) {
        encode_block({plan_.volume_uuid, first + i, sequence, plan_.seed},
                     std::span(buffer).subspan(i * kScenarioBlock, kScenarioBlock));
    }
    const bool ok = io_.write(lane, first * kScenarioBlock, buffer.data(),
                              static_cast<uint32_t>(count * kScenarioBlock));
    {
        std::lock_guard lock(mutex_);
        for (uint64_t block = first; block < first + count; ++block) {
            in_flight_[block] = false;
            // After a failure the lower bound stays, so the older content remains acceptable.
            if (ok) {
                completed_[block] = sequence;
            }
        }
        ++ended_writes_;
        if (ok && journal_) {
            journal_({true, first, count, sequence});
        }
        if (ok) {
            ++completed_writes_;
            bytes_written_ += count * kScenarioBlock;
        } else {
            ++failed_writes_;
        }
    }
    changed_.notify_all();
    return true;
}

// Events must come in their recorded order, because each overwrites the bound it sets. Raising the
// next sequence keeps later writes above all replayed ones.
void VolumeWriter::replay(const WriteEvent& event) {
    std::lock_guard lock(mutex_);
    next_sequence_ = std::max(next_sequence_, event.sequence);
    for (uint64_t block = event.first; block < event.first + event.count && block < plan_.blocks;
         ++block) {
        (event.completed ? completed_ : newest_)[block] = event.sequence;
    }
    if (event.completed) {
        ++completed_writes_;
        bytes_written_ += event.count * kScenarioBlock;
    }
}

// Faults on these blocks are counted apart from lost ones. Nothing here lifts the excuse again,
// not even a new write.
void VolumeWriter::excuse(uint64_t first, uint64_t count) {
    std::lock_guard lock(mutex_);
    for (uint64_t block = first; block < first + count && block < plan_.blocks; ++block) {
        excused_[block] = true;
    }
}

// Lanes take widest-sized pieces in turn: with 4 threads and 512 blocks, lane 1 writes from 512,
// 2560 and so on. The pieces never overlap, so the result of write_range can be ignored.
void VolumeWriter::fill() {
    const uint64_t widest = std::min<uint64_t>(plan_.max_write_blocks, plan_.blocks);
    std::vector<std::thread> lanes;
    for (unsigned lane = 0; lane < plan_.threads; ++lane) {
        lanes.emplace_back([this, lane, widest] {
            std::vector<uint8_t> buffer(widest * kScenarioBlock);
            for (uint64_t first = lane * widest; first < plan_.blocks;
                 first += plan_.threads * widest) {
                write_range(lane, first, std::min(widest, plan_.blocks - first), buffer);
            }
        });
    }
    for (auto& lane : lanes) {
        lane.join();
    }
}

void VolumeWriter::run(unsigned lane, uint64_t writes) {
    // Each lane draws its own repeatable sequence from the seed.
    std::mt19937_64 random(plan_.seed * 0x9E3779B97F4A7C15ull + lane + 1);
    // Capped at the volume's size, so that the subtraction for the first block cannot wrap.
    const uint64_t widest = std::min<uint64_t>(plan_.max_write_blocks, plan_.blocks);
    std::vector<uint8_t> buffer(widest * kScenarioBlock);
    // Zero writes means run until stopped. A refused range does not count as done.
    for (uint64_t done = 0; !stopping_ && (writes == 0 || done < writes);) {
        const uint64_t count = std::uniform_int_distribution<uint64_t>(1, widest)(random);
        const uint64_t first =
            std::uniform_int_distribution<uint64_t>(0, plan_.blocks - count)(random);
        if (!write_range(lane, first, count, buffer)) {
            continue;  // another thread writes there now: draw again
        }
        ++done;
    }
    {
        std::lock_guard lock(mutex_);
        --running_;
    }
    changed_.notify_all();
}

void VolumeWriter::check_range(unsigned lane, uint64_t first, uint64_t end, Verdict& verdict) {
    std::vector<uint8_t> buffer(size_t{kVerifyChunkBlocks} * kScenarioBlock);
    auto lose = [&](uint64_t block, const std::string& what) {
        if (excused_[block]) {
            ++verdict.blocks_excused;
            return;
        }
        ++verdict.blocks_lost;
        if (verdict.faults.size() < kFaultsKept) {
            verdict.faults.push_back(
                fmt::format("block {} (offset {:#x}): {}", block, block * kScenarioBlock, what));
        }
    };
    for (uint64_t at = first; at < end; at += kVerifyChunkBlocks) {
        const uint64_t count = std::min<uint64_t>(kVerifyChunkBlocks, end - at);
        if (!io_.read(lane, at * kScenarioBlock, buffer.data(),
                      static_cast<uint32_t>(count * kScenarioBlock))) {
            // One error per failed chunk, but every block in it is lost or excused, and none
            // counts as checked.
            ++verdict.read_errors;
            for (uint64_t block = at; block < at + count; ++block) {
                lose(block, "the read failed");
            }
            continue;
        }
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t block = at + i;
            const BlockReading reading =
                read_block(std::span(buffer).subspan(i * kScenarioBlock, kScenarioBlock));
            ++verdict.blocks_checked;
            verdict.bytes_verified += kScenarioBlock;
            const uint64_t oldest = completed_[block];
            const uint64_t newest = newest_[block];
            // Zeros are right as long as no write succeeded, even if one was begun and failed.
            if (reading.check == BlockCheck::zero) {
                if (oldest != 0) {
                    lose(block, fmt::format("reads zero, written by sequence {}", oldest));
                }
                continue;
            }
            const BlockStamp& stamp = reading.stamp;
            // The stamp is compared only once the block itself reads as sound.
            if (reading.check != BlockCheck::ok) {
                lose(block, describe(reading));
            } else if (newest == 0) {
                lose(block, "never written, reads " + describe(reading));
            } else if (stamp.volume_uuid != plan_.volume_uuid || stamp.seed != plan_.seed) {
                lose(block, "another volume's or run's block: " + describe(reading));
            } else if (stamp.block != block) {
                lose(block, "misplaced: " + describe(reading));
            } else if (stamp.sequence < oldest || stamp.sequence > newest) {
                lose(block, fmt::format("stale or unknown write: expected sequence {}{}, {}",
                                        oldest, newest != oldest ? fmt::format("-{}", newest) : "",
                                        describe(reading)));
            }
        }
    }
}

Verdict VolumeWriter::verify(unsigned lanes) {
    lanes = std::max(1u, lanes);
    std::vector<Verdict> parts(lanes);
    std::vector<std::thread> readers;
    // Rounded up so the shares cover the volume: 10 blocks over 4 lanes give 3, 3, 3 and 1. The
    // clamps below leave surplus lanes an empty range.
    const uint64_t share = (plan_.blocks + lanes - 1) / lanes;
    for (unsigned lane = 0; lane < lanes; ++lane) {
        const uint64_t first = std::min(plan_.blocks, lane * share);
        const uint64_t end = std::min(plan_.blocks, first + share);
        readers.emplace_back([&, lane, first, end] { check_range(lane, first, end, parts[lane]); });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    Verdict all;
    // Lanes hold ascending ranges, so the faults kept are in block order, lowest first.
    for (const auto& part : parts) {
        all.blocks_checked += part.blocks_checked;
        all.bytes_verified += part.bytes_verified;
        all.blocks_lost += part.blocks_lost;
        all.read_errors += part.read_errors;
        all.blocks_excused += part.blocks_excused;
        for (const auto& fault : part.faults) {
            if (all.faults.size() < kFaultsKept) {
                all.faults.push_back(fault);
            }
        }
    }
    return all;
}

}  // namespace zelko::scenarios
