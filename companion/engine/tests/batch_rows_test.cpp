// A batch's rows shared among threads without a lock: each row taken by one worker, outputs
// written by the worker that ran the row and the rest folded in under the batch's lock, and a
// failing worker stopping the others. Run under ThreadSanitizer too, where a row written by two
// workers, or read before its worker was done, is a report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "batch_rows.hpp"
#include "block_executor.hpp"
#include "flat_program.hpp"

namespace kivkit_engine {
namespace {

constexpr std::size_t kThreads = 4;

TEST(BatchRows, EachRowIsTakenByOneWorkerOnly) {
  for (const std::size_t rows : {std::size_t{0}, std::size_t{1}, kRowsPerChunk * 37 + 5}) {
    RowSchedule schedule;
    schedule.share_among(3, 3 + rows, kThreads);
    // Plain bytes, written by whichever worker took the row: two writers of one row race.
    std::vector<std::uint8_t> taken(3 + rows, 0);
    std::atomic<std::size_t> workers{0};
    run_workers(schedule, kThreads, [&] {
      ++workers;
      std::size_t at = schedule.first_range();
      std::size_t begin = 0;
      std::size_t end = 0;
      while (schedule.take(at, begin, end)) {
        for (std::size_t row = begin; row < end; ++row) ++taken[row];
      }
    });
    EXPECT_GE(workers.load(), 1u);
    for (std::size_t row = 0; row < taken.size(); ++row) {
      ASSERT_EQ(taken[row], row < 3 ? 0 : 1) << "row " << row << " of " << rows;
    }
  }
}

TEST(BatchRows, AFailingWorkerStopsTheOthersAndItsFailureComesBack) {
  RowSchedule schedule;
  schedule.share_among(0, kRowsPerChunk * 1000, kThreads);
  std::atomic<std::size_t> chunks{0};
  EXPECT_THROW(run_workers(schedule, kThreads,
                           [&] {
                             std::size_t at = schedule.first_range();
                             std::size_t begin = 0;
                             std::size_t end = 0;
                             while (schedule.take(at, begin, end)) {
                               if (++chunks == 10) throw std::runtime_error("row failed");
                               // A chunk's rows take a while: 1000 chunks would take 250 ms.
                               std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             }
                           }),
               std::runtime_error);
  // The others stopped at their next chunk instead of running the thousand.
  EXPECT_LT(chunks.load(), 100u);
  std::size_t at = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  EXPECT_FALSE(schedule.take(at, begin, end));
}

// Rows written by workers at once: scalars in place, whole blocks, rows left unset and values
// kept aside, each row by its own worker; then folded in, one worker at a time.
TEST(BatchRows, OutputsWrittenByManyWorkersComeOutWhole) {
  const std::size_t rows = kRowsPerChunk * 9 + 17;
  std::vector<OutputColumn> columns;
  columns.emplace_back(rows);  // an Int per row, but every 100th unset
  columns.emplace_back(rows);  // a Bool per row, by blocks of kBlockRows, an Int every 13th row
  columns.emplace_back(rows);  // a string on every 7th row, an Int elsewhere: mixed
  std::mutex fold;
  RowSchedule schedule;
  schedule.share_among(0, rows, kThreads);
  const std::vector<std::int64_t> block_bits(kBlockRows, 1);
  run_workers(schedule, kThreads, [&] {
    WorkerOutputs written(columns);
    std::size_t at = schedule.first_range();
    std::size_t begin = 0;
    std::size_t end = 0;
    while (schedule.take(at, begin, end)) {
      for (std::size_t block = begin; block < end; block += kBlockRows) {
        const std::size_t count = std::min(kBlockRows, end - block);
        const LaneView booleans{Lane::Bool, block_bits.data()};
        written.block(1, block, count, &booleans);
      }
      // A row run alone after its block: its lane-block's lanes become each row's.
      for (std::size_t row = (begin + 12) / 13 * 13; row < end; row += 13) {
        written.write(1, row, kiv::Value::integer(static_cast<std::int64_t>(row)));
      }
      for (std::size_t row = begin; row < end; ++row) {
        if (row % 100 == 0) {
          written.unwritten(0, row);
        } else {
          written.write(0, row, kiv::Value::integer(static_cast<std::int64_t>(row)));
        }
        written.write(2, row,
                      row % 7 == 0 ? kiv::Value::string(std::to_string(row))
                                   : kiv::Value::integer(-static_cast<std::int64_t>(row)));
      }
    }
    const std::lock_guard lock(fold);
    written.fold_into();
  });
  EXPECT_EQ(columns[0].common, kMixed);
  EXPECT_EQ(columns[1].common, kMixed);
  EXPECT_EQ(columns[2].common, kMixed);
  std::size_t strings = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    if (row % 100 == 0) {
      ASSERT_EQ(columns[0].lane(row), kUnwritten);
    } else {
      ASSERT_EQ(columns[0].scalar(row), static_cast<std::int64_t>(row));
    }
    if (row % 13 == 0) {
      ASSERT_EQ(columns[1].lane(row), static_cast<std::uint8_t>(Lane::Int));
      ASSERT_EQ(columns[1].scalar(row), static_cast<std::int64_t>(row));
    } else {
      ASSERT_EQ(columns[1].lane(row), static_cast<std::uint8_t>(Lane::Bool));
      ASSERT_EQ(columns[1].scalar(row), 1);
    }
    if (row % 7 == 0) {
      ++strings;
      ASSERT_EQ(columns[2].lane(row), static_cast<std::uint8_t>(Lane::Other));
    } else {
      ASSERT_EQ(columns[2].scalar(row), -static_cast<std::int64_t>(row));
    }
  }
  ASSERT_EQ(columns[2].others.size(), strings);
  for (const auto& [row, value] : columns[2].others) {
    ASSERT_EQ(value.as_string(), std::to_string(row));
  }
}

}  // namespace
}  // namespace kivkit_engine
