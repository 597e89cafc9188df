// Plane geometry of text boxes: corner order, the unclip offset and reading order.
#ifndef QUORINTH_OCR_ENGINE_GEOMETRY_H
#define QUORINTH_OCR_ENGINE_GEOMETRY_H

#include <array>
#include <vector>

#include <opencv2/core.hpp>

namespace quorinth::ocr_engine {

using Quad = std::array<cv::Point2f, 4>;

// Orders the four corners of a convex quadrilateral clockwise (on screen, y
// down) starting at the top left: the two leftmost corners are the left side,
// the higher of each side comes first. For a line tilted by less than 90
// degrees this puts the first edge along the text.
Quad OrderCorners(const Quad& corners);

// The corners of `rect`, ordered as OrderCorners does.
Quad RectCorners(const cv::RotatedRect& rect);

double PolygonArea(const std::vector<cv::Point2f>& polygon);  // unsigned
double PolygonPerimeter(const std::vector<cv::Point2f>& polygon);

// Moves every edge of a simple polygon outwards by `distance` and joins
// neighbouring edges where their offset lines meet (a mitred offset: a
// rectangle stays a rectangle, larger by `distance` on every side). Collinear
// neighbours keep the offset vertex; a negative distance shrinks.
std::vector<cv::Point2f> OffsetPolygon(const std::vector<cv::Point2f>& polygon, double distance);

// The DB unclip: the polygon grown by area * ratio / perimeter.
std::vector<cv::Point2f> Unclip(const std::vector<cv::Point2f>& polygon, double ratio);

// Indices of `boxes` in reading order: boxes are grouped into lines (a box
// joins a line when its vertical centre lies within the line's first box's
// vertical extent, and that box's centre within its own), lines run top to
// bottom, boxes within a line left to right.
std::vector<std::size_t> ReadingOrder(const std::vector<Quad>& boxes);

// The width and height of the crop of a box: its longer opposite edges.
cv::Size2f CropSize(const Quad& box);

}  // namespace quorinth::ocr_engine

#endif  // QUORINTH_OCR_ENGINE_GEOMETRY_H
