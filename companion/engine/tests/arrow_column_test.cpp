// Arrow arrays as a producer hands them over: what is malformed is refused before anything reads
// it, every array is released exactly once however its reading ends, and rows read back as the
// Kiv values they are (nulls, every width, slices and chunks, dictionaries).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "arrow_column.hpp"

namespace kivkit_engine {
namespace {

// Counts the calls of each array's release, wrapping the builder's own.
struct ReleaseCounter {
  int calls = 0;
  void (*release)(ArrowArray*) = nullptr;
  void* private_data = nullptr;
};

void counted_release(ArrowArray* array) {
  auto* counter = static_cast<ReleaseCounter*>(array->private_data);
  ++counter->calls;
  array->private_data = counter->private_data;
  counter->release(array);
}

void count_releases(ArrowArray& array, ReleaseCounter& counter) {
  counter.release = array.release;
  counter.private_data = array.private_data;
  array.release = counted_release;
  array.private_data = &counter;
}

struct Schema {
  explicit Schema(ArrowType type) { EXPECT_EQ(ArrowSchemaInitFromType(&schema, type), 0); }
  ~Schema() { schema.release(&schema); }
  ArrowSchema schema{};
};

ArrowArray int64_array(const std::vector<std::int64_t>& values, std::int64_t null_at = -1) {
  ArrowArray array{};
  EXPECT_EQ(ArrowArrayInitFromType(&array, NANOARROW_TYPE_INT64), 0);
  EXPECT_EQ(ArrowArrayStartAppending(&array), 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (static_cast<std::int64_t>(i) == null_at) {
      EXPECT_EQ(ArrowArrayAppendNull(&array, 1), 0);
    } else {
      EXPECT_EQ(ArrowArrayAppendInt(&array, values[i]), 0);
    }
  }
  EXPECT_EQ(ArrowArrayFinishBuildingDefault(&array, nullptr), 0);
  return array;
}

ArrowArray string_array(const std::vector<std::string>& values) {
  ArrowArray array{};
  EXPECT_EQ(ArrowArrayInitFromType(&array, NANOARROW_TYPE_STRING), 0);
  EXPECT_EQ(ArrowArrayStartAppending(&array), 0);
  for (const std::string& value : values) {
    EXPECT_EQ(ArrowArrayAppendString(&array, {value.data(), std::int64_t(value.size())}), 0);
  }
  EXPECT_EQ(ArrowArrayFinishBuildingDefault(&array, nullptr), 0);
  return array;
}

TEST(ArrowColumn, ReadsRowsAcrossChunksAndSlicesWithTheirNulls) {
  Schema schema(NANOARROW_TYPE_INT64);
  ArrowColumn column(schema.schema);
  std::string error;
  ArrowArray first = int64_array({1, 2, 3}, 1);
  ArrowArray second = int64_array({10, 20, 30, 40});
  second.offset = 1;  // a slice: rows 20, 30, 40
  second.length = 3;
  for (ArrowArray* array : {&first, &second}) {
    std::shared_ptr<const ArrowBatch> batch = ArrowBatch::take(schema.schema, *array, error);
    ASSERT_TRUE(batch) << error;
    ASSERT_TRUE(column.append(batch, -1, error)) << error;
  }
  ASSERT_EQ(column.rows(), 6u);
  const std::vector<std::int64_t> expected = {1, 0, 3, 20, 30, 40};
  for (std::size_t row = 0; row < column.rows(); ++row) {
    const kiv::Value value = column.at(row);
    if (row == 1) {
      EXPECT_EQ(value.kind(), kiv::Value::Kind::Null);
    } else {
      EXPECT_EQ(value.as_int(), expected[row]) << row;
    }
  }
  // A block over the null marks it to run alone; one across the chunk edge is copied; one
  // inside the slice is read in place.
  std::int64_t out[3];
  std::uint8_t marks[3] = {};
  const std::int64_t* in_place = nullptr;
  Lane lane = Lane::Other;
  ASSERT_TRUE(column.fill(0, 3, out, in_place, lane, marks));
  EXPECT_EQ(lane, Lane::Int);
  EXPECT_EQ(std::vector<std::uint8_t>(marks, marks + 3), (std::vector<std::uint8_t>{0, 1, 0}));
  std::fill_n(marks, 3, 0);
  ASSERT_TRUE(column.fill(2, 3, out, in_place, lane, marks));
  EXPECT_EQ(in_place, nullptr);
  EXPECT_EQ(std::vector<std::int64_t>(out, out + 3), (std::vector<std::int64_t>{3, 20, 30}));
  ASSERT_TRUE(column.fill(4, 2, out, in_place, lane, marks));
  ASSERT_NE(in_place, nullptr);
  EXPECT_EQ(in_place[0], 30);
  EXPECT_EQ(in_place[1], 40);
  EXPECT_EQ(std::vector<std::uint8_t>(marks, marks + 3), (std::vector<std::uint8_t>{0, 0, 0}));
}

TEST(ArrowColumn, StringsAreCopiedIntoKivValues) {
  Schema schema(NANOARROW_TYPE_STRING);
  ArrowColumn column(schema.schema);
  std::string error;
  ArrowArray array = string_array({"fr", "", "d\xc3\xa9j\xc3\xa0"});
  ASSERT_TRUE(column.append(ArrowBatch::take(schema.schema, array, error), -1, error)) << error;
  EXPECT_EQ(column.at(0).as_string(), "fr");
  EXPECT_EQ(column.at(1).as_string(), "");
  EXPECT_EQ(column.at(2).as_string(), "d\xc3\xa9j\xc3\xa0");
  std::string_view texts[3];
  std::uint8_t marks[3] = {};
  ASSERT_TRUE(column.fill_texts(0, 3, texts, marks));
  EXPECT_EQ(texts[0], "fr");
  EXPECT_EQ(texts[2], "d\xc3\xa9j\xc3\xa0");
  std::int64_t out[1];
  const std::int64_t* in_place = nullptr;
  Lane lane = Lane::Other;
  EXPECT_FALSE(column.fill(0, 1, out, in_place, lane, marks));
}

// A malformed array, by what the producer got wrong.
struct Malformed {
  const char* what;
  void (*spoil)(ArrowArray& array);
};

class MalformedArrays : public testing::TestWithParam<Malformed> {};

TEST_P(MalformedArrays, AreRefusedAndReleasedOnce) {
  Schema schema(NANOARROW_TYPE_STRING);
  ArrowArray array = string_array({"a", "bc", "def"});
  GetParam().spoil(array);
  ReleaseCounter counter;
  count_releases(array, counter);
  std::string error;
  ArrowColumn column(schema.schema);
  std::shared_ptr<const ArrowBatch> batch = ArrowBatch::take(schema.schema, array, error);
  if (batch) {
    EXPECT_FALSE(column.append(std::move(batch), -1, error));
  }
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(array.release, nullptr) << "the array is the reader's once handed over";
  EXPECT_EQ(counter.calls, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Producers, MalformedArrays,
    // (Offsets that run past the end of the data cannot be told from the arrays: the interface
    // carries no buffer sizes, so the last offset is the data's size as far as a reader knows.)
    testing::Values(Malformed{"offsets out of order",
                              [](ArrowArray& a) {
                                static_cast<std::int32_t*>(const_cast<void*>(a.buffers[1]))[1] = 5;
                              }},
                    Malformed{"longer than its offsets", [](ArrowArray& a) { a.length = 40; }},
                    Malformed{"a null count its bitmap does not have",
                              [](ArrowArray& a) { a.null_count = 2; }},
                    Malformed{"bytes that are not UTF-8",
                              [](ArrowArray& a) {
                                static_cast<char*>(const_cast<void*>(a.buffers[2]))[1] = '\xff';
                              }}),
    [](const testing::TestParamInfo<Malformed>& info) {
      std::string name = info.param.what;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST(ArrowColumn, ABatchIsReleasedOnceWhenItsLastColumnGoes) {
  // A record batch: two columns read from one struct array.
  ArrowSchema schema{};
  ASSERT_EQ(ArrowSchemaInitFromType(&schema, NANOARROW_TYPE_STRUCT), 0);
  ASSERT_EQ(ArrowSchemaAllocateChildren(&schema, 2), 0);
  for (std::int64_t i = 0; i < 2; ++i) {
    ASSERT_EQ(ArrowSchemaInitFromType(schema.children[i], NANOARROW_TYPE_INT64), 0);
    ASSERT_EQ(ArrowSchemaSetName(schema.children[i], i == 0 ? "a" : "b"), 0);
  }
  ArrowArray array{};
  ASSERT_EQ(ArrowArrayInitFromSchema(&array, &schema, nullptr), 0);
  ASSERT_EQ(ArrowArrayStartAppending(&array), 0);
  for (std::int64_t row = 0; row < 5; ++row) {
    ASSERT_EQ(ArrowArrayAppendInt(array.children[0], row), 0);
    ASSERT_EQ(ArrowArrayAppendInt(array.children[1], row * 10), 0);
    ASSERT_EQ(ArrowArrayFinishElement(&array), 0);
  }
  ASSERT_EQ(ArrowArrayFinishBuildingDefault(&array, nullptr), 0);
  array.offset = 2;  // the batch sliced: its columns' rows start at the third
  array.length = 3;
  ReleaseCounter counter;
  count_releases(array, counter);
  std::string error;
  {
    std::shared_ptr<const ArrowBatch> batch = ArrowBatch::take(schema, array, error);
    ASSERT_TRUE(batch) << error;
    auto a = std::make_unique<ArrowColumn>(*schema.children[0]);
    ArrowColumn b(*schema.children[1]);
    ASSERT_TRUE(a->append(batch, 0, error) && b.append(batch, 1, error)) << error;
    batch.reset();
    EXPECT_EQ(a->at(0).as_int(), 2);
    EXPECT_EQ(b.at(2).as_int(), 40);
    a.reset();
    EXPECT_EQ(counter.calls, 0);
  }
  EXPECT_EQ(counter.calls, 1);
  schema.release(&schema);
}

}  // namespace
}  // namespace kivkit_engine

namespace kivkit_engine {
namespace {

TEST(ArrowColumn, ALongColumnOfTextsIsCheckedWholeOnSeveralThreads) {
  // Past the rows one thread checks alone, the pieces checked apart must still be the column:
  // a byte that is not UTF-8, or offsets out of order, in the last piece is found.
  Schema schema(NANOARROW_TYPE_STRING);
  const std::vector<std::string> words(600'000, "fr");
  for (const char* spoil : {"", "utf8", "order"}) {
    ArrowArray array = string_array(words);
    auto* data = static_cast<char*>(const_cast<void*>(array.buffers[2]));
    auto* offsets = static_cast<std::int32_t*>(const_cast<void*>(array.buffers[1]));
    if (std::string(spoil) == "utf8") data[2 * 599'000] = '\xff';
    if (std::string(spoil) == "order") offsets[599'000] = offsets[599'002];
    std::string error;
    const bool taken = ArrowBatch::take(schema.schema, array, error, 4) != nullptr;
    EXPECT_EQ(taken, std::string(spoil).empty()) << spoil << ": " << error;
  }
}

}  // namespace
}  // namespace kivkit_engine
