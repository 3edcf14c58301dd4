// Columns of Arrow arrays, read in place: what a producer of the Arrow C data interface (a table,
// a record batch, an array, a stream of them) hands over becomes one ArrowColumn per column, a
// list of chunks whose rows are read as Kiv values with no copy of the column and no Python.
//
// Everything a producer hands over is checked before it is read: the buffers against the type
// (sizes, offsets in bounds and in order, dictionary indices, UTF-8), and the null count it
// declares against its validity bitmap. A producer's array is released exactly once, when the
// last column reading it goes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "block_executor.hpp"
#include "kiv/value.hpp"
#include "nanoarrow/nanoarrow.h"

namespace kivkit_engine {

// What a column's rows hold, as Kiv reads them.
enum class ArrowKind : std::uint8_t {
  Null,         // every row null (Arrow's null type)
  Boolean,      // bit-packed booleans
  Integer,      // signed or unsigned integers up to 32 bits, signed 64
  Unsigned64,   // unsigned 64-bit: past 2**63 - 1, a row is the double nearest to it
  Float,        // 16-, 32- and 64-bit floats, each read as the double it is
  String,       // utf8, large_utf8 and string_view
  Unsupported,  // anything else: dates, binary, lists, structs... Every row is refused.
};

// One array the producer handed over and the view of it that every reader reads: released once,
// when the last chunk of any column that reads it goes.
class ArrowBatch {
 public:
  // Takes over `array` (whose release is then ours; `array` is left released) and checks it
  // against `schema`, which stays the caller's, on up to `threads` threads. Null, with the
  // reason in `error`, when the array is not what the schema says.
  static std::shared_ptr<const ArrowBatch> take(const ArrowSchema& schema, ArrowArray& array,
                                                std::string& error, std::size_t threads = 1);

  ArrowBatch(const ArrowBatch&) = delete;
  ArrowBatch& operator=(const ArrowBatch&) = delete;
  ~ArrowBatch();

  const ArrowArrayView& view() const noexcept { return view_; }

 private:
  ArrowBatch() = default;
  ArrowArray array_{};
  ArrowArrayView view_{};
  bool viewed_ = false;
};

class ArrowColumn {
 public:
  // A column of `schema`'s type, no rows yet.
  explicit ArrowColumn(const ArrowSchema& schema);

  // Adds `batch`'s rows: the whole of its array, or, with `child` of 0 and up, that child of a
  // struct array (a record batch's column), whose struct validity applies to it too. False, with
  // the reason in `error`, when its declared null count is not its bitmap's.
  bool append(std::shared_ptr<const ArrowBatch> batch, std::int64_t child, std::string& error);

  std::size_t rows() const noexcept { return rows_; }
  ArrowKind kind() const noexcept { return kind_; }
  // The column's type as Arrow writes it ("int64", "dictionary(int32, string)", ...).
  const std::string& type_name() const noexcept { return type_name_; }
  std::size_t null_count() const noexcept { return null_count_; }

  // Row `row` as a Kiv value: null where the row is null. A string is copied into Kiv's memory,
  // counted against its limit (which may throw). Precondition: kind() is not Unsupported.
  kiv::Value at(std::size_t row) const;

  // Rows [begin, begin + rows) as lanes of one kind for a block: either `in_place`, pointing into
  // the producer's buffer (64-bit integers and doubles, aligned, no copy), or copied into `out`
  // (room for `rows`). A row that has no such lane (a null, an unsigned 64-bit integer past
  // 2**63 - 1) is marked in `marks`, to run alone. False for a column of strings or of nulls.
  bool fill(std::size_t begin, std::size_t rows, std::int64_t* out, const std::int64_t*& in_place,
            Lane& lane, std::uint8_t* marks) const;
  // The same rows of a String column as views of the producer's buffers, which stay put while
  // the column lives; a null row is marked, and empty. False for any other column.
  bool fill_texts(std::size_t begin, std::size_t rows, std::string_view* out,
                  std::uint8_t* marks) const;

 private:
  struct Chunk {
    std::shared_ptr<const ArrowBatch> batch;
    const ArrowArrayView* values;  // the column's view: the batch's own, or one of its children
    const ArrowArrayView* parent;  // the struct whose validity applies too, or null
    std::int64_t shift;            // the parent's offset, added to a row to index `values`
    std::size_t first_row;
    std::size_t rows;
    bool has_nulls;
    // A dictionary of strings, each entry's text once: what its rows' indices pick.
    std::vector<std::string_view> words;
  };

  const Chunk& chunk_of(std::size_t row) const noexcept;
  // Calls `each(chunk, index in chunk, rows done before, rows)` for every chunk's piece of
  // rows [begin, begin + rows), in order.
  template <typename Each>
  void for_each_piece(std::size_t begin, std::size_t rows, Each each) const {
    for (std::size_t done = 0; done < rows;) {
      const Chunk& chunk = chunk_of(begin + done);
      const auto index = static_cast<std::int64_t>(begin + done - chunk.first_row);
      const std::size_t piece = std::min(rows - done, chunk.first_row + chunk.rows - begin - done);
      each(chunk, index, done, piece);
      done += piece;
    }
  }
  bool is_null(const Chunk& chunk, std::int64_t index) const noexcept;
  void fill_chunk(const Chunk& chunk, std::int64_t from, std::size_t rows, std::int64_t* out,
                  Lane lane, std::uint8_t* marks) const;
  void fill_chunk_texts(const Chunk& chunk, std::int64_t from, std::size_t rows,
                        std::string_view* out, std::uint8_t* marks) const;
  void mark_nulls(const Chunk& chunk, std::int64_t from, std::size_t rows,
                  std::uint8_t* marks) const noexcept;

  ArrowKind kind_ = ArrowKind::Unsupported;
  bool dictionary_ = false;  // values are indices into the chunk's dictionary
  std::string type_name_;
  std::vector<Chunk> chunks_;
  std::size_t rows_ = 0;
  std::size_t null_count_ = 0;
};

}  // namespace kivkit_engine
