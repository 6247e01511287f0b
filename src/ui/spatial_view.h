// spatial_view.h: the Spatial view of a result: a toolbar choosing the
// coordinate system, zooming and fitting; a canvas drawing the group's
// projected values with pan, zoom and picking; the list of the group's
// values and the details of the selected one. Drawn every frame from the
// result's SpatialRows and the tab's kept SpatialViewState (read only): the
// frame works on a copy and sends SetSpatialView when anything changed.
// GUI thread only, between NewFrame and Render, inside a window.
#pragma once

#include <cstdint>

#include "explore/explore.h"
#include "shapes/spatial_view.h"
#include "ui/window.h"

namespace qdb::app {

// The colour of member i: accent text, info, then #E9A942, #BD8DF0, #F27D91.
ImU32 spatial_colour(std::size_t i);
// The polygon fill of a colour: each channel × 0.2 (0.3 selected), rounded.
ImU32 spatial_fill_colour(ImU32 colour, bool selected);

void spatial_pane(const QueryTab& tab, const SpatialRows& rows, const SpatialViewStates& states, Outbox& out);

}  // namespace qdb::app
