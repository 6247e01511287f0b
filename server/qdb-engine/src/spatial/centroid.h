// centroid.h: the centroid of a shape from first moments. Points weigh alike,
// lines by length, polygons by area with holes taken away; in a collection
// only the parts of its highest dimension count, overlaps as supplied.
// Geographic shapes use spherical moments (unit vectors, arc moments, ring
// vector areas) and give the direction of the total. Pure; thread-safe.
#pragma once

#include <optional>

#include "spatial/chart.h"
#include "value/shape.h"

namespace qdb {

struct CentroidXY {
  double x = 0, y = 0;
};

// None for an empty shape.
Result<std::optional<CentroidXY>> shape_centroid(const Shape& shape, bool geographic);

// Adds the moment and weight of every part of dimension exactly `dimension`.
Result<void> accumulate_moments(const Shape& shape, int dimension, bool geographic, Vec3& moment, double& weight);

}  // namespace qdb
