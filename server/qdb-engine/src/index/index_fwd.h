// index_fwd.h: the names of the index sets and their neighbours, for headers
// that hold or pass them only by reference or pointer.
#pragma once

namespace qdb {

template <class Kind>
class IndexCatalog;
struct HashKind;
struct RangeKind;
struct CompositeKind;
struct CompositeRangeKind;
struct ElementKind;
struct RelKind;
struct FulltextKind;
struct PointKind;
struct SpatialIndexTraits;

using HashIndexSet = IndexCatalog<HashKind>;
using RangeIndexSet = IndexCatalog<RangeKind>;
using CompositeIndexSet = IndexCatalog<CompositeKind>;
using CompositeRangeIndexSet = IndexCatalog<CompositeRangeKind>;
using ElementIndexSet = IndexCatalog<ElementKind>;
using RelIndexSet = IndexCatalog<RelKind>;
using FulltextIndexSet = IndexCatalog<FulltextKind>;
using PointIndexSet = IndexCatalog<PointKind>;
using SpatialIndexSet = IndexCatalog<SpatialIndexTraits>;

class ConstraintRegistry;
class IndexKindRegistry;
class PropertyType;
class VectorIndexSet;

}  // namespace qdb
