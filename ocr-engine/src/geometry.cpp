/*
 * Plane-geometry helpers for detected text boxes: corner ordering, shoelace area, perimeter, a
 * mitred polygon offset, reading order, and crop size. Unclip combines perimeter, area and
 * OffsetPolygon. ReadingOrder works only on each box's vertical bounds and left edge (BoxExtent).
 */
#include "geometry.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quorinth::ocr_engine {

namespace {

// Shoelace formula. In image coordinates (y down), a polygon running clockwise on screen gives a
// positive result. For example, (0,0),(1,0),(1,1),(0,1) gives +1.
double SignedArea(const std::vector<cv::Point2f>& polygon) {
  double twice = 0;
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    const cv::Point2f& a = polygon[i];
    const cv::Point2f& b = polygon[(i + 1) % polygon.size()];
    twice += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
  }
  return twice / 2;
}

double Length(cv::Point2f a, cv::Point2f b) {
  return std::hypot(static_cast<double>(a.x - b.x), a.y - b.y);
}

// Holds only what ReadingOrder compares: vertical bounds and the leftmost x.
struct BoxExtent {
  float top;
  float bottom;
  float left;
  float centreY() const { return (top + bottom) / 2; }
};

BoxExtent ExtentOf(const Quad& box) {
  BoxExtent e{box[0].y, box[0].y, box[0].x};
  for (const cv::Point2f& p : box) {
    e.top = std::min(e.top, p.y);
    e.bottom = std::max(e.bottom, p.y);
    e.left = std::min(e.left, p.x);
  }
  return e;
}

}  // namespace

// Example: (10,20),(110,25),(108,45),(8,40) sorts by x to (8,40),(10,20),(108,45),(110,25). The
// higher point of each pair comes first, giving (10,20),(110,25),(108,45),(8,40). Equal x values
// are ordered by y.
Quad OrderCorners(const Quad& corners) {
  Quad byX = corners;
  std::sort(byX.begin(), byX.end(),
            [](cv::Point2f a, cv::Point2f b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  const auto [topLeft, bottomLeft] = byX[0].y <= byX[1].y ? std::pair{byX[0], byX[1]} : std::pair{byX[1], byX[0]};
  const auto [topRight, bottomRight] = byX[2].y <= byX[3].y ? std::pair{byX[2], byX[3]} : std::pair{byX[3], byX[2]};
  return {topLeft, topRight, bottomRight, bottomLeft};
}

Quad RectCorners(const cv::RotatedRect& rect) {
  Quad corners;
  // points() writes the corners in its own order, so they are reordered before returning.
  rect.points(corners.data());
  return OrderCorners(corners);
}

double PolygonArea(const std::vector<cv::Point2f>& polygon) {
  return std::abs(SignedArea(polygon));
}

double PolygonPerimeter(const std::vector<cv::Point2f>& polygon) {
  double sum = 0;
  for (std::size_t i = 0; i < polygon.size(); ++i) sum += Length(polygon[i], polygon[(i + 1) % polygon.size()]);
  return sum;
}

// Each edge is shifted by `distance` along its normal, and each new vertex is where the shifted
// lines of its two edges meet. Example: square (0,0),(10,0),(10,10),(0,10) has positive area, so
// edge 0 gets normal (0,-1) and moves to y = -d. Polygons with fewer than 3 points come back
// unchanged.
std::vector<cv::Point2f> OffsetPolygon(const std::vector<cv::Point2f>& polygon, double distance) {
  const std::size_t n = polygon.size();
  if (n < 3) return polygon;
  // The outward normal of an edge (dx, dy) is (dy, -dx) for a polygon of
  // positive signed area and the opposite for a negative one.
  const double side = SignedArea(polygon) >= 0 ? 1.0 : -1.0;
  struct Line {
    cv::Point2d point;
    cv::Point2d dir;
  };
  std::vector<Line> lines(n);
  for (std::size_t i = 0; i < n; ++i) {
    const cv::Point2d a = polygon[i];
    const cv::Point2d b = polygon[(i + 1) % n];
    cv::Point2d dir = b - a;
    const double len = std::hypot(dir.x, dir.y);
    // A zero-length edge keeps direction (0,0); its cross product with a neighbour is then 0, so
    // the collinear branch handles it.
    if (len > 0) dir /= len;
    const cv::Point2d normal = cv::Point2d(dir.y, -dir.x) * side;
    lines[i] = {a + normal * distance, dir};
  }
  std::vector<cv::Point2f> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Line& prev = lines[(i + n - 1) % n];
    const Line& next = lines[i];
    const double cross = prev.dir.x * next.dir.y - prev.dir.y * next.dir.x;
    if (std::abs(cross) < 1e-9) {
      out[i] = next.point;  // collinear edges: the vertex just moves out
      continue;
    }
    // prev.point + t * prev.dir lies on the next line.
    const cv::Point2d delta = next.point - prev.point;
    // The 2-D cross product solves prev.point + t*prev.dir = next.point + s*next.dir for t.
    const double t = (delta.x * next.dir.y - delta.y * next.dir.x) / cross;
    out[i] = prev.point + prev.dir * t;
  }
  return out;
}

std::vector<cv::Point2f> Unclip(const std::vector<cv::Point2f>& polygon, double ratio) {
  const double perimeter = PolygonPerimeter(polygon);
  if (perimeter <= 0) return polygon;
  return OffsetPolygon(polygon, PolygonArea(polygon) * ratio / perimeter);
}

std::vector<std::size_t> ReadingOrder(const std::vector<Quad>& boxes) {
  std::vector<BoxExtent> extents;
  extents.reserve(boxes.size());
  for (const Quad& box : boxes) extents.push_back(ExtentOf(box));

  std::vector<std::size_t> byCentre(boxes.size());
  std::iota(byCentre.begin(), byCentre.end(), std::size_t{0});
  // A stable sort, so boxes with equal centres keep their input order.
  std::stable_sort(byCentre.begin(), byCentre.end(),
                   [&](std::size_t a, std::size_t b) { return extents[a].centreY() < extents[b].centreY(); });

  // Greedy lines: the box with the highest centre starts a line; every later
  // box that overlaps it both ways joins. A tall box next to short ones stays
  // in its own line unless the short ones sit at its middle.
  std::vector<std::vector<std::size_t>> lines;
  std::vector<bool> taken(boxes.size(), false);
  for (std::size_t i = 0; i < byCentre.size(); ++i) {
    const std::size_t first = byCentre[i];
    if (taken[first]) continue;
    taken[first] = true;
    std::vector<std::size_t> line{first};
    const BoxExtent& head = extents[first];
    for (std::size_t j = i + 1; j < byCentre.size(); ++j) {
      const std::size_t other = byCentre[j];
      if (taken[other]) continue;
      const BoxExtent& e = extents[other];
      // Later boxes have equal or lower centres, so once one lies below the head's bottom, none
      // can join.
      if (e.centreY() > head.bottom) break;  // sorted by centre: no later box can join
      // Every candidate's centre lies between the head's centre and bottom, so it is already
      // within the head. This test adds the other direction: the head's centre must lie within the
      // candidate.
      if (head.centreY() >= e.top && head.centreY() <= e.bottom) {
        taken[other] = true;
        line.push_back(other);
      }
    }
    // Boxes in a line run left to right by their leftmost corner.
    std::stable_sort(line.begin(), line.end(),
                     [&](std::size_t a, std::size_t b) { return extents[a].left < extents[b].left; });
    lines.push_back(std::move(line));
  }

  std::vector<std::size_t> order;
  order.reserve(boxes.size());
  for (const auto& line : lines) order.insert(order.end(), line.begin(), line.end());
  return order;
}

// Assumes OrderCorners order, with edges 0-1 and 3-2 along the text. Example: top edge 100 and
// bottom edge 98 give width 100.
cv::Size2f CropSize(const Quad& box) {
  const double width = std::max(Length(box[0], box[1]), Length(box[3], box[2]));
  const double height = std::max(Length(box[0], box[3]), Length(box[1], box[2]));
  return {static_cast<float>(width), static_cast<float>(height)};
}

}  // namespace quorinth::ocr_engine
