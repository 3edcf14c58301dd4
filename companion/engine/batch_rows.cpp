#include "batch_rows.hpp"

#include <algorithm>
#include <exception>
#include <mutex>

#include "worker_pool.hpp"

namespace kivkit_engine {

void WorkerOutputs::write(std::size_t o, std::size_t row, const kiv::Value& value) {
  OutputColumn& column = columns_[o];
  std::int64_t bits = 0;
  const Lane lane = lane_of(value, bits);
  column.set_lane(row, static_cast<std::uint8_t>(lane));
  if (lane == Lane::Bool) {
    column.bytes[row] = static_cast<std::uint8_t>(bits);
  } else if (lane == Lane::Other) {
    aside_.emplace_back(o, row, value);
  } else {
    column.bits[row] = bits;
  }
  seen_[o] = fold_lane(seen_[o], static_cast<std::uint8_t>(lane));
}

void WorkerOutputs::unwritten(std::size_t o, std::size_t row) {
  columns_[o].set_lane(row, kUnwritten);
  seen_[o] = kMixed;
}

void WorkerOutputs::fold_into() {
  for (auto& [o, row, value] : aside_) columns_[o].others.emplace_back(row, std::move(value));
  aside_.clear();
  for (std::size_t o = 0; o < columns_.size(); ++o) {
    if (seen_[o] != kUnwritten) columns_[o].common = fold_lane(columns_[o].common, seen_[o]);
  }
}

void RowSchedule::share_among(std::size_t begin, std::size_t end, std::size_t parts) {
  ranges_ = std::vector<RowRange>(parts);
  // Relaxed: the workers that read these are started after this returns, and starting a thread
  // (or handing a pool thread its job under the pool's mutex) orders what came before it.
  workers_.store(0, std::memory_order_relaxed);
  const std::size_t count = end - begin;
  // Each range but the first starts on a lane-block's first row: a block that runs whole is
  // then one worker's, and so are its outputs' lanes (see OutputColumn).
  const auto start = [&](std::size_t part) {
    if (part == 0) return begin;
    if (part == parts) return end;
    return std::max(begin, (begin + count * part / parts) / kBlockRows * kBlockRows);
  };
  for (std::size_t part = 0; part < parts; ++part) {
    ranges_[part].next.store(start(part), std::memory_order_relaxed);
    ranges_[part].end = start(part + 1);
  }
}

std::size_t RowSchedule::first_range() noexcept {
  // Relaxed: only the count matters, to give each worker a range of its own; nothing is
  // published through it.
  return workers_.fetch_add(1, std::memory_order_relaxed) % ranges_.size();
}

bool RowSchedule::take(std::size_t& at, std::size_t& begin, std::size_t& end) noexcept {
  for (std::size_t tried = 0; tried < ranges_.size(); ++tried) {
    RowRange& range = ranges_[at];
    // Relaxed: the counter only hands out distinct chunks (the read-modify-write gives each
    // chunk to one worker); the rows' inputs were written before the workers started, and their
    // outputs are read only after every worker has returned.
    begin = range.next.fetch_add(kRowsPerChunk, std::memory_order_relaxed);
    if (begin < range.end) {
      end = std::min(begin + kRowsPerChunk, range.end);
      return true;
    }
    at = (at + 1) % ranges_.size();
  }
  return false;
}

void RowSchedule::stop() noexcept {
  // Relaxed: a worker that still takes a chunk in the meantime runs it, which is harmless; the
  // stop only spares rows that would be run for nothing.
  for (RowRange& range : ranges_) range.next.store(range.end, std::memory_order_relaxed);
}

void run_workers(RowSchedule& schedule, std::size_t threads, const std::function<void()>& worker) {
  std::exception_ptr failed;
  std::mutex failed_mutex;
  run_shared(threads, [&] {
    try {
      worker();
    } catch (...) {
      const std::lock_guard lock(failed_mutex);
      if (!failed) failed = std::current_exception();
      schedule.stop();
    }
  });
  if (failed) std::rethrow_exception(failed);
}

}  // namespace kivkit_engine
