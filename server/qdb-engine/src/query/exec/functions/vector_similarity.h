// vector_similarity.h: the similarity functions over two lists of numbers,
// in the vector.similarity and gds.similarity namespaces. Pure 64-bit float
// arithmetic; anything that does not fit (non-lists, non-numbers, unequal or
// empty lists, zero norms) gives null, only a wrong argument count fails.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

// How a null element of a list of numbers is read.
enum class NullPolicy : std::uint8_t { Reject, AsZero, Skip };

// Ints converted to the nearest float, Floats as they are, Decimals to their
// nearest float; none when an element is no number (or null under Reject).
std::optional<std::vector<double>> list_to_floats(std::span<const Value> items, NullPolicy nulls);

// The values without repeats (==, so 0.0 and -0.0 are one and every NaN
// stays), first occurrences in order.
std::vector<double> distinct_floats(const std::vector<double>& values);

enum class Similarity : std::uint8_t {
  VectorCosine,
  VectorEuclidean,
  GdsDotProduct,
  GdsCosine,
  GdsEuclidean,
  GdsEuclideanDistance,
  GdsPearson,
  GdsJaccard,
  GdsOverlap,
};

Result<Value> similarity_function(Similarity which, const std::vector<Value>& args);

}  // namespace qdb::exec
