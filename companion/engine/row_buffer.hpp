// An output column's rows handed to Python without a copy: a small object that owns the memory
// the batch wrote and lends it through the buffer protocol, from which numpy makes its array
// (numpy.frombuffer). The array holds the object, and the memory goes with the last of them.
//
// A large batch's output is megabytes: copying it into a fresh array would cost a pass over it
// and a page fault for every page of the copy, more than running the rows of a simple rule.
#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>

#include "reference.hpp"
#include "row_memory.hpp"

namespace kivkit_engine {

// Makes the class; called once, when the engine's module is made.
void make_row_buffer_class();

// An object that owns `rows` (`count` elements of struct format `format`, `itemsize` bytes each)
// and lends them, writable, through the buffer protocol.
tolm::PyRef row_buffer(std::unique_ptr<void, FreeRows> rows, std::size_t count, char format,
                       std::size_t itemsize);

}  // namespace kivkit_engine
