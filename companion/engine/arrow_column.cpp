#include "arrow_column.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>
#include <type_traits>

#include "kiv/memory.hpp"
#include "worker_pool.hpp"

namespace kivkit_engine {
namespace {

ArrowKind kind_of(const ArrowSchemaView& view) noexcept {
  // A type defined on top of another (a UUID over binary, JSON over a string) means more than
  // its storage says; Kiv would read it as something it is not.
  if (view.extension_name.size_bytes > 0) return ArrowKind::Unsupported;
  switch (view.type) {
    case NANOARROW_TYPE_NA:
      return ArrowKind::Null;
    case NANOARROW_TYPE_BOOL:
      return ArrowKind::Boolean;
    case NANOARROW_TYPE_INT8:
    case NANOARROW_TYPE_UINT8:
    case NANOARROW_TYPE_INT16:
    case NANOARROW_TYPE_UINT16:
    case NANOARROW_TYPE_INT32:
    case NANOARROW_TYPE_UINT32:
    case NANOARROW_TYPE_INT64:
      return ArrowKind::Integer;
    case NANOARROW_TYPE_UINT64:
      return ArrowKind::Unsigned64;
    case NANOARROW_TYPE_HALF_FLOAT:
    case NANOARROW_TYPE_FLOAT:
    case NANOARROW_TYPE_DOUBLE:
      return ArrowKind::Float;
    case NANOARROW_TYPE_STRING:
    case NANOARROW_TYPE_LARGE_STRING:
    case NANOARROW_TYPE_STRING_VIEW:
      return ArrowKind::String;
    default:
      return ArrowKind::Unsupported;
  }
}

// The nulls among `length` slots of `view` from `from` (relative to its offset): by its bitmap.
std::int64_t nulls_in(const ArrowArrayView& view, std::int64_t from, std::int64_t length) {
  if (view.storage_type == NANOARROW_TYPE_NA) return length;
  const std::uint8_t* bits = view.buffer_views[0].data.as_uint8;
  if (bits == nullptr || length == 0) return 0;
  return length - ArrowBitCountSet(bits, view.offset + from, length);
}

// Slots [from, from + rows) of `view` (relative to its offset) into `out`, as a lane's bits: an
// integer's value, a float's double.
template <typename Stored>
void copy_as(const ArrowArrayView& view, std::int64_t from, std::size_t rows, std::int64_t* out) {
  const auto* data =
      static_cast<const Stored*>(view.buffer_views[1].data.data) + view.offset + from;
  for (std::size_t i = 0; i < rows; ++i) {
    Stored stored;
    std::memcpy(&stored, data + i, sizeof stored);
    if constexpr (std::is_floating_point_v<Stored>) {
      out[i] = std::bit_cast<std::int64_t>(static_cast<double>(stored));
    } else {
      // Widened by value: an int8's -1 is -1, a uint8's 255 is 255.
      out[i] = std::int64_t{stored};
    }
  }
}

// Rows of texts that one thread checks at a time, and the least that is worth sharing.
constexpr std::int64_t kCheckedRows = std::int64_t{1} << 14;

bool is_text(const ArrowArrayView& view) noexcept {
  return view.dictionary == nullptr && (view.storage_type == NANOARROW_TYPE_STRING ||
                                        view.storage_type == NANOARROW_TYPE_LARGE_STRING);
}

// The full check of a long column of texts (offsets in order, UTF-8), shared among threads: each
// checks a piece of the rows, a view of them alone, and the pieces together are the column.
bool validate_in_pieces(const ArrowArrayView& view, std::string& error, std::size_t threads) {
  const std::int64_t pieces = view.length / kCheckedRows;
  std::atomic<std::int64_t> next{0};
  std::mutex failed;
  // The first refusal, kept as nanoarrow gives it: copying it allocates nothing, and work shared
  // among threads must not throw.
  ArrowError first{};
  bool refused = false;
  run_shared(std::min(static_cast<std::size_t>(pieces), threads), [&] {
    for (;;) {
      const std::int64_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= pieces) return;
      // A copy of the view's fields, narrowed: it owns nothing and is never reset.
      ArrowArrayView piece = view;
      piece.offset = view.offset + view.length * k / pieces;
      piece.length = view.offset + view.length * (k + 1) / pieces - piece.offset;
      ArrowError reason{};
      if (ArrowArrayViewValidate(&piece, NANOARROW_VALIDATION_LEVEL_FULL, &reason) !=
          NANOARROW_OK) {
        const std::lock_guard lock(failed);
        if (!refused) first = reason;
        refused = true;
      }
    }
  });
  if (refused) error = first.message;
  return !refused;
}

// Checks all a producer handed over: what ArrowArrayViewValidate's full level does, with the
// columns of a record batch and long columns of texts checked on several threads at once.
bool validate_fully(const ArrowArrayView& view, std::string& error, std::size_t threads) {
  ArrowError reason{};
  auto& checked = const_cast<ArrowArrayView&>(view);  // nanoarrow takes it mutable; reads only
  if (view.storage_type == NANOARROW_TYPE_STRUCT && view.dictionary == nullptr) {
    // A struct's full check is its own default one and each child's full one.
    if (ArrowArrayViewValidate(&checked, NANOARROW_VALIDATION_LEVEL_DEFAULT, &reason) !=
        NANOARROW_OK) {
      error = reason.message;
      return false;
    }
    for (std::int64_t i = 0; i < view.n_children; ++i) {
      if (!validate_fully(*view.children[i], error, threads)) return false;
    }
    return true;
  }
  if (threads > 1 && is_text(view) && view.length >= 2 * kCheckedRows) {
    return validate_in_pieces(view, error, threads);
  }
  if (ArrowArrayViewValidate(&checked, NANOARROW_VALIDATION_LEVEL_FULL, &reason) != NANOARROW_OK) {
    error = reason.message;
    return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<const ArrowBatch> ArrowBatch::take(const ArrowSchema& schema, ArrowArray& array,
                                                   std::string& error, std::size_t threads) {
  std::shared_ptr<ArrowBatch> batch(new ArrowBatch());
  ArrowArrayMove(&array, &batch->array_);
  ArrowError reason{};
  // Full validation: the producer is someone else's code, and what it hands over is read with no
  // bounds check afterwards.
  if (ArrowArrayViewInitFromSchema(&batch->view_, &schema, &reason) != NANOARROW_OK) {
    error = reason.message;
    return nullptr;
  }
  batch->viewed_ = true;
  if (ArrowArrayViewSetArray(&batch->view_, &batch->array_, &reason) != NANOARROW_OK ||
      !validate_fully(batch->view_, error, threads)) {
    if (error.empty()) error = reason.message;
    return nullptr;
  }
  return batch;
}

ArrowBatch::~ArrowBatch() {
  if (viewed_) ArrowArrayViewReset(&view_);
  if (array_.release != nullptr) array_.release(&array_);
}

ArrowColumn::ArrowColumn(const ArrowSchema& schema) {
  char name[256];
  const std::int64_t written = ArrowSchemaToString(&schema, name, sizeof name, 1);
  type_name_.assign(
      name, static_cast<std::size_t>(std::clamp<std::int64_t>(written, 0, sizeof name - 1)));
  ArrowSchemaView view{};
  ArrowError reason{};
  if (ArrowSchemaViewInit(&view, &schema, &reason) != NANOARROW_OK) return;
  kind_ = kind_of(view);
  if (view.type == NANOARROW_TYPE_DICTIONARY) {
    ArrowSchemaView values{};
    dictionary_ = true;
    kind_ = schema.dictionary != nullptr &&
                    ArrowSchemaViewInit(&values, schema.dictionary, &reason) == NANOARROW_OK &&
                    values.type != NANOARROW_TYPE_DICTIONARY
                ? kind_of(values)
                : ArrowKind::Unsupported;
  }
}

bool ArrowColumn::append(std::shared_ptr<const ArrowBatch> batch, std::int64_t child,
                         std::string& error) {
  const ArrowArrayView& root = batch->view();
  const ArrowArrayView* parent = child < 0 ? nullptr : &root;
  const ArrowArrayView* values = child < 0 ? &root : root.children[child];
  const std::int64_t shift = parent ? parent->offset : 0;
  const std::int64_t length = root.length;
  for (const ArrowArrayView* view : {parent, values}) {
    if (view == nullptr || view->null_count < 0) continue;
    const std::int64_t counted = nulls_in(*view, 0, view->length);
    if (counted != view->null_count) {
      error = "the array declares " + std::to_string(view->null_count) +
              " nulls but its validity bitmap has " + std::to_string(counted);
      return false;
    }
  }
  if (length == 0) return true;
  bool has_nulls = kind_ == ArrowKind::Null || nulls_in(*values, shift, length) > 0 ||
                   (parent && nulls_in(*parent, 0, length) > 0);
  if (dictionary_ && values->dictionary != nullptr) {
    has_nulls = has_nulls || nulls_in(*values->dictionary, 0, values->dictionary->length) > 0;
  }
  const auto rows = static_cast<std::size_t>(length);
  std::vector<std::string_view> words;
  if (dictionary_ && kind_ == ArrowKind::String && values->dictionary != nullptr) {
    const ArrowArrayView& dictionary = *values->dictionary;
    words.resize(static_cast<std::size_t>(dictionary.length));
    for (std::int64_t i = 0; i < dictionary.length; ++i) {
      const ArrowStringView text = ArrowArrayViewGetStringUnsafe(&dictionary, i);
      words[static_cast<std::size_t>(i)] =
          std::string_view(text.data, static_cast<std::size_t>(text.size_bytes));
    }
  }
  chunks_.push_back(
      {std::move(batch), values, parent, shift, rows_, rows, has_nulls, std::move(words)});
  rows_ += rows;
  return true;
}

const ArrowColumn::Chunk& ArrowColumn::chunk_of(std::size_t row) const noexcept {
  if (chunks_.size() == 1) return chunks_.front();
  const auto after =
      std::upper_bound(chunks_.begin(), chunks_.end(), row,
                       [](std::size_t r, const Chunk& c) { return r < c.first_row; });
  return *(after - 1);
}

bool ArrowColumn::is_null(const Chunk& chunk, std::int64_t index) const noexcept {
  if (chunk.parent && ArrowArrayViewIsNull(chunk.parent, index)) return true;
  const std::int64_t slot = chunk.shift + index;
  if (ArrowArrayViewIsNull(chunk.values, slot)) return true;
  return dictionary_ && ArrowArrayViewIsNull(chunk.values->dictionary,
                                             ArrowArrayViewGetIntUnsafe(chunk.values, slot));
}

kiv::Value ArrowColumn::at(std::size_t row) const {
  const Chunk& chunk = chunk_of(row);
  const auto index = static_cast<std::int64_t>(row - chunk.first_row);
  if (chunk.has_nulls && is_null(chunk, index)) return kiv::Value::null();
  const ArrowArrayView* view = chunk.values;
  std::int64_t slot = chunk.shift + index;
  if (dictionary_) {
    slot = ArrowArrayViewGetIntUnsafe(view, slot);
    view = view->dictionary;
  }
  switch (kind_) {
    case ArrowKind::Boolean:
      return kiv::Value::boolean(ArrowArrayViewGetIntUnsafe(view, slot) != 0);
    case ArrowKind::Integer:
      return kiv::Value::integer(ArrowArrayViewGetIntUnsafe(view, slot));
    case ArrowKind::Unsigned64: {
      // As the same number given as a Python int: past int64, the double nearest to it.
      const std::uint64_t n = ArrowArrayViewGetUIntUnsafe(view, slot);
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return kiv::Value::integer(static_cast<std::int64_t>(n));
      }
      return kiv::Value::floating(static_cast<double>(n));
    }
    case ArrowKind::Float:
      return kiv::Value::floating(ArrowArrayViewGetDoubleUnsafe(view, slot));
    case ArrowKind::String: {
      const ArrowStringView text = ArrowArrayViewGetStringUnsafe(view, slot);
      const auto size = static_cast<std::size_t>(text.size_bytes);
      kiv::ensure_memory_for(size);
      return kiv::Value::string(std::string(text.data, size));
    }
    case ArrowKind::Null:
    case ArrowKind::Unsupported:
      break;
  }
  return kiv::Value::null();
}

void ArrowColumn::mark_nulls(const Chunk& chunk, std::int64_t from, std::size_t rows,
                             std::uint8_t* marks) const noexcept {
  if (!chunk.has_nulls) return;
  for (std::size_t i = 0; i < rows; ++i) {
    if (is_null(chunk, from + static_cast<std::int64_t>(i))) marks[i] = 1;
  }
}

void ArrowColumn::fill_chunk(const Chunk& chunk, std::int64_t from, std::size_t rows,
                             std::int64_t* out, Lane lane, std::uint8_t* marks) const {
  mark_nulls(chunk, from, rows, marks);
  const ArrowArrayView& view = *chunk.values;
  const std::int64_t slot = chunk.shift + from;
  if (dictionary_) {
    const ArrowArrayView& values = *view.dictionary;
    for (std::size_t i = 0; i < rows; ++i) {
      // A null row's index may be anything: it is not looked up.
      if (marks[i]) {
        out[i] = 0;
        continue;
      }
      const std::int64_t index = ArrowArrayViewGetIntUnsafe(&view, slot + std::int64_t(i));
      out[i] = lane == Lane::Float
                   ? std::bit_cast<std::int64_t>(ArrowArrayViewGetDoubleUnsafe(&values, index))
                   : ArrowArrayViewGetIntUnsafe(&values, index);
      if (kind_ == ArrowKind::Unsigned64 && out[i] < 0) marks[i] = 1;
    }
    return;
  }
  switch (view.storage_type) {
    case NANOARROW_TYPE_INT8:
      copy_as<std::int8_t>(view, slot, rows, out);
      return;
    case NANOARROW_TYPE_UINT8:
      copy_as<std::uint8_t>(view, slot, rows, out);
      return;
    case NANOARROW_TYPE_INT16:
      copy_as<std::int16_t>(view, slot, rows, out);
      return;
    case NANOARROW_TYPE_UINT16:
      copy_as<std::uint16_t>(view, slot, rows, out);
      return;
    case NANOARROW_TYPE_INT32:
      copy_as<std::int32_t>(view, slot, rows, out);
      return;
    case NANOARROW_TYPE_UINT32:
      copy_as<std::uint32_t>(view, slot, rows, out);
      return;
    case NANOARROW_TYPE_INT64:
    case NANOARROW_TYPE_DOUBLE:
    case NANOARROW_TYPE_UINT64:
      std::memcpy(
          out,
          static_cast<const std::int64_t*>(view.buffer_views[1].data.data) + view.offset + slot,
          rows * sizeof(std::int64_t));
      if (view.storage_type == NANOARROW_TYPE_UINT64) {
        // Past 2**63 - 1 a row is a double, and its lane would not be its block's.
        for (std::size_t i = 0; i < rows; ++i) {
          if (out[i] < 0) marks[i] = 1;
        }
      }
      return;
    case NANOARROW_TYPE_FLOAT:
      copy_as<float>(view, slot, rows, out);
      return;
    default:
      // Half floats and booleans, one slot at a time.
      for (std::size_t i = 0; i < rows; ++i) {
        const std::int64_t at = slot + static_cast<std::int64_t>(i);
        out[i] = lane == Lane::Float
                     ? std::bit_cast<std::int64_t>(ArrowArrayViewGetDoubleUnsafe(&view, at))
                     : ArrowArrayViewGetIntUnsafe(&view, at);
      }
      return;
  }
}

bool ArrowColumn::fill(std::size_t begin, std::size_t rows, std::int64_t* out,
                       const std::int64_t*& in_place, Lane& lane, std::uint8_t* marks) const {
  in_place = nullptr;
  switch (kind_) {
    case ArrowKind::Integer:
    case ArrowKind::Unsigned64:
      lane = Lane::Int;
      break;
    case ArrowKind::Float:
      lane = Lane::Float;
      break;
    case ArrowKind::Boolean:
      lane = Lane::Bool;
      break;
    default:
      return false;
  }
  const Chunk& first = chunk_of(begin);
  const auto from = static_cast<std::int64_t>(begin - first.first_row);
  if (begin + rows <= first.first_row + first.rows && !dictionary_) {
    const ArrowArrayView& view = *first.values;
    const bool wide =
        view.storage_type == NANOARROW_TYPE_INT64 || view.storage_type == NANOARROW_TYPE_DOUBLE;
    const auto* at = static_cast<const std::int64_t*>(view.buffer_views[1].data.data) +
                     (wide ? view.offset + first.shift + from : 0);
    if (wide && reinterpret_cast<std::uintptr_t>(at) % alignof(std::int64_t) == 0) {
      // Read where it lies; a null row's slot holds some number, and the row runs alone.
      mark_nulls(first, from, rows, marks);
      in_place = at;
      return true;
    }
  }
  for_each_piece(begin, rows,
                 [&](const Chunk& chunk, std::int64_t index, std::size_t done, std::size_t piece) {
                   fill_chunk(chunk, index, piece, out + done, lane, marks + done);
                 });
  return true;
}

void ArrowColumn::fill_chunk_texts(const Chunk& chunk, std::int64_t from, std::size_t rows,
                                   std::string_view* out, std::uint8_t* marks) const {
  mark_nulls(chunk, from, rows, marks);
  const ArrowArrayView* view = chunk.values;
  const std::int64_t slot = chunk.shift + from;
  if (!dictionary_ && view->storage_type == NANOARROW_TYPE_STRING) {
    // The common layout, without the getter's switch per row.
    const std::int32_t* offsets = view->buffer_views[1].data.as_int32 + view->offset + slot;
    const char* data = view->buffer_views[2].data.as_char;
    for (std::size_t i = 0; i < rows; ++i) {
      out[i] = std::string_view(data + offsets[i],
                                static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
    }
    return;
  }
  if (dictionary_) {
    // Each row's index picks its entry's text; a null row's index may be anything, and is not
    // followed.
    const std::vector<std::string_view>& words = chunk.words;
    for (std::size_t i = 0; i < rows; ++i) {
      if (marks[i] || words.empty()) {
        out[i] = {};
        continue;
      }
      out[i] = words[static_cast<std::size_t>(
          ArrowArrayViewGetIntUnsafe(view, slot + static_cast<std::int64_t>(i)))];
    }
    return;
  }
  for (std::size_t i = 0; i < rows; ++i) {
    if (marks[i]) {
      out[i] = {};
      continue;
    }
    const ArrowStringView text =
        ArrowArrayViewGetStringUnsafe(view, slot + static_cast<std::int64_t>(i));
    out[i] = std::string_view(text.data, static_cast<std::size_t>(text.size_bytes));
  }
}

bool ArrowColumn::fill_texts(std::size_t begin, std::size_t rows, std::string_view* out,
                             std::uint8_t* marks) const {
  if (kind_ != ArrowKind::String) return false;
  for_each_piece(begin, rows,
                 [&](const Chunk& chunk, std::int64_t index, std::size_t done, std::size_t piece) {
                   fill_chunk_texts(chunk, index, piece, out + done, marks + done);
                 });
  return true;
}

}  // namespace kivkit_engine
