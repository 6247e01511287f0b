/*
 * Builds stored spatial values from shapes or from WKB bytes. The WKB route decodes, settles which
 * SRID applies and hands over to the shape route, so both inputs meet the same SRID, coordinate
 * and size checks. The stored bytes are freshly written from the checked shape, not copied from
 * the caller.
 */
#include "value/spatial_make.h"

#include <fmt/format.h>

#include "value/wkb.h"

namespace qdb {

namespace {

bool is_geographic(std::int32_t srid) { return srid == 4326 || srid == 4979; }

}  // namespace

Result<SpatialValue> spatial_value_from_shape(const Shape& shape, SpatialDomain domain,
                                              std::optional<std::int32_t> srid, std::uint8_t dimensions) {
  const bool geography = domain == SpatialDomain::Geography;
  // Without an SRID, a geography of 3 dimensions gets 4979 and a geometry of 2 gets 7203. A count
  // other than 2 or 3 takes a two-dimensional default and then fails the layout comparison.
  const std::int32_t chosen =
      srid.value_or(geography ? (dimensions == 3 ? 4979 : 4326) : (dimensions == 3 ? 9157 : 7203));
  unsigned layout;
  switch (chosen) {
    case 4326:
    case 7203: layout = 2; break;
    case 4979:
    case 9157: layout = 3; break;
    default: return Unexpected(spatial_error(SpatialErrorKind::UnsupportedCrs, fmt::format("SRID {}", chosen)));
  }
  if (layout != dimensions) {
    return Unexpected(spatial_error(SpatialErrorKind::DimensionMismatch, "SRID and coordinate layout disagree"));
  }
  // Still needed after the layout test, which a geography with SRID 7203 and 2 dimensions passes.
  if (geography && !is_geographic(chosen)) {
    return Unexpected(spatial_error(SpatialErrorKind::UnsupportedCrs, "geography requires SRID 4326 or 4979"));
  }
  QDB_TRY(shape_check_coordinates(shape, dimensions, is_geographic(chosen)));
  // Topological validity (self-crossing rings, holes outside their shell) is
  // not tested yet; the structural check above is what every value passes.
  std::vector<std::uint8_t> wkb;
  // The writer gets no SRID; the value's own field carries it.
  wkb_write(shape, dimensions, std::nullopt, wkb);
  if (wkb.size() > kMaxWkbBytes) return Unexpected(spatial_error(SpatialErrorKind::LimitExceeded, "WKB byte limit"));
  return SpatialValue{domain, chosen, dimensions, SharedBytes(std::span<const std::uint8_t>(wkb))};
}

Result<SpatialValue> spatial_value_from_wkb(std::span<const std::uint8_t> bytes, SpatialDomain domain,
                                            std::optional<std::int32_t> srid) {
  WkbShape read = QDB_TRY(wkb_read(bytes));
  if (srid && read.srid && *srid != *read.srid) {
    return Unexpected(spatial_error(SpatialErrorKind::CrsMismatch, "explicit and embedded SRIDs disagree"));
  }
  return spatial_value_from_shape(read.shape, domain, srid ? srid : read.srid, read.dimensions);
}

}  // namespace qdb
