// Landmark checks and the alignment of a face onto the recogniser's
// five-point template.

#include <algorithm>
#include <cmath>

#include "internal/face/face_internal.h"

namespace korvalin::face::internal {

namespace {

// Limit on the mean distance between fitted landmarks and the template, in template units; exactly
// 8 still passes.
constexpr double kMaxResidual = 8;

// Here a is the scale times the cosine of the turn and b the scale times its sine, so four numbers
// hold turn, scale and shift.
Point Apply(const Similarity& t, const Point& p) {
  return {t.a * p.x - t.b * p.y + t.tx, t.b * p.x + t.a * p.y + t.ty};
}

// SampleBilinear's body, inlined into the alignment's loop over the crop.
[[gnu::always_inline]] inline std::array<uint8_t, 4> Sample(const ImageView& image, double x,
                                                            double y) {
  // Not a number: no weight at all. Far outside: every neighbour is
  // outside, and the coordinates must not overflow an int.
  if (!std::isfinite(x) || !std::isfinite(y)) return {0, 0, 0, 255};
  // Below the largest int, so that both the casts and the + 1 on the neighbours stay in range.
  constexpr double kFar = 1e9;
  if (std::abs(x) > kFar || std::abs(y) > kFar) return {0, 0, 0, 0};
  const double fx0 = std::floor(x), fy0 = std::floor(y);
  const int x0 = static_cast<int>(fx0), y0 = static_cast<int>(fy0);
  const double fx = x - fx0, fy = y - fy0;
  // In the order top left, top right, bottom left, bottom right, so that n % 2 is the column step
  // and n / 2 the row step in the loop below.
  const double weights[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
  double total = 0;
  double sum[4] = {0, 0, 0, 0};
  if (x0 >= 0 && y0 >= 0 && x0 + 1 < image.width && y0 + 1 < image.height) {
    // All four inside: the same sums in the same order, without the tests.
    // A weight of 0 adds nothing either way.
    const uint8_t* p0 = image.rgba + image.stride * static_cast<size_t>(y0) + 4 * x0;
    const uint8_t* p2 = p0 + image.stride;
    total = ((weights[0] + weights[1]) + weights[2]) + weights[3];
    for (int c = 0; c < 4; ++c) {
      sum[c] = ((weights[0] * p0[c] + weights[1] * p0[4 + c]) + weights[2] * p2[c]) +
               weights[3] * p2[4 + c];
    }
  } else {
    for (int n = 0; n < 4; ++n) {
      if (weights[n] == 0) continue;
      // The weight counts before the bounds test, so a neighbour outside acts as transparent
      // black. Half a pixel past an opaque edge the alpha is 255 * 0.5 = 127.5, stored as 127.
      total += weights[n];
      const int px = x0 + n % 2, py = y0 + n / 2;
      if (px < 0 || py < 0 || px >= image.width || py >= image.height) continue;
      const uint8_t* p = image.rgba + image.stride * static_cast<size_t>(py) + 4 * px;
      for (int c = 0; c < 4; ++c) sum[c] += weights[n] * p[c];
    }
  }
  if (!(total > 0)) return {0, 0, 0, 255};
  std::array<uint8_t, 4> v;
  for (int c = 0; c < 4; ++c) {
    // The clamp keeps rounding noise from leaving the byte range; the cast then drops the
    // fraction.
    const double value = std::clamp(sum[c] / total, 0.0, 255.0);
    v[c] = static_cast<uint8_t>(value);
  }
  return v;
}

}  // namespace

// The tests are written as negated comparisons because a comparison with NaN is false, so a
// landmark that is not a number is refused. The plain geometric tests come before the fit, which
// is needed only for faces that pass them.
bool LandmarksPlausible(const Landmarks& landmarks, const Box& box) {
  const auto& [e1, e2, nose, m1, m2] = landmarks;
  const double bw = box.right - box.left;
  const double bh = box.bottom - box.top;
  if (!(bw > 1 && bh > 1)) return false;
  const double aspect = bw / bh;
  if (!(aspect >= 0.55 && aspect <= 1.45)) return false;
  if (!(e1.x < e2.x)) return false;
  if (!(std::abs(e1.y - e2.y) <= 0.45 * bh)) return false;
  // The eye distance is bounded relative to the box width and then serves as the tolerance for the
  // nose: it may lie up to a fifth of it outside the eyes.
  const double d = std::hypot(e2.x - e1.x, e2.y - e1.y);
  if (!(d >= 0.18 * bw && d <= 0.72 * bw)) return false;
  if (!(nose.x >= e1.x - 0.2 * d && nose.x <= e2.x + 0.2 * d)) return false;
  if (!(nose.y > (e1.y + e2.y) / 2)) return false;  // below the eyes
  if (!(m1.x < m2.x)) return false;
  if (!(nose.y < (m1.y + m2.y) / 2)) return false;  // above the mouth
  if (!(std::abs(nose.x - (e1.x + e2.x) / 2) <= 0.35 * bw)) return false;
  const std::optional<double> residual = LandmarkTemplateResidual(landmarks);
  return residual.has_value() && *residual <= kMaxResidual;
}

// Fits the landmarks onto the template and averages the distances that remain. Position, size and
// turn are absorbed by the fit, so the result measures only how far the shape differs.
std::optional<double> LandmarkTemplateResidual(const Landmarks& landmarks) {
  const std::optional<Similarity> t = EstimateSimilarity(landmarks, kAlignmentTemplate);
  if (!t) return std::nullopt;
  double sum = 0;
  for (size_t i = 0; i < landmarks.size(); ++i) {
    const Point p = Apply(*t, landmarks[i]);
    sum += std::hypot(p.x - kAlignmentTemplate[i].x, p.y - kAlignmentTemplate[i].y);
  }
  return sum / static_cast<double>(landmarks.size());
}

std::optional<Similarity> EstimateSimilarity(std::span<const Point> from,
                                             std::span<const Point> to) {
  // Two points are the least that settle the four unknowns.
  if (from.size() != to.size() || from.size() < 2) return std::nullopt;
  const double n = static_cast<double>(from.size());
  double mx = 0, my = 0, mx2 = 0, my2 = 0;
  for (size_t i = 0; i < from.size(); ++i) {
    mx += from[i].x;
    my += from[i].y;
    mx2 += to[i].x;
    my2 += to[i].y;
  }
  // Working relative to the centroids removes the shift, which leaves only turn and scale to solve
  // for.
  mx /= n;
  my /= n;
  mx2 /= n;
  my2 /= n;
  double den = 0, a_num = 0, b_num = 0;
  for (size_t i = 0; i < from.size(); ++i) {
    const double dx = from[i].x - mx, dy = from[i].y - my;
    const double dx2 = to[i].x - mx2, dy2 = to[i].y - my2;
    // The least-squares sums: the spread of the source points, then the dot and cross products
    // with the targets. Mapping (0,0), (1,0) to (0,0), (0,2) gives 0.5, 0 and 1, hence a = 0 and b
    // = 2, a quarter turn with doubling.
    den += dx * dx + dy * dy;
    a_num += dx * dx2 + dy * dy2;
    b_num += dx * dy2 - dy * dx2;
  }
  // Source points that all but coincide have no direction or size, and the divisions below would
  // blow up.
  if (den < 0.000001) return std::nullopt;
  Similarity t;
  t.a = a_num / den;
  t.b = b_num / den;
  // Chosen so that the source centroid lands exactly on the target centroid.
  t.tx = mx2 - t.a * mx + t.b * my;
  t.ty = my2 - t.b * mx - t.a * my;
  return t;
}

// The template is used at its own scale whatever the size, so size sets how much of its frame is
// cut out from the origin.
std::optional<Crop> AlignFace(const ImageView& image, int size, const Landmarks& landmarks) {
  if (size <= 0) return std::nullopt;
  const std::optional<Similarity> t = EstimateSimilarity(landmarks, kAlignmentTemplate);
  if (!t) return std::nullopt;
  Crop crop{size, size, std::vector<uint8_t>(static_cast<size_t>(size) * size * 4)};
  // The squared scale of the fit, the divisor for its inverse.
  const double l = t->a * t->a + t->b * t->b;
  uint8_t* out = crop.rgba.data();
  for (int i = 0; i < size; ++i) {
    for (int j = 0; j < size; ++j, out += 4) {
      // The inverse of the similarity, from crop pixel (j, i) to the image.
      double x = j, y = i;
      // A scale of practically zero has no inverse; the crop coordinates are then used as image
      // coordinates.
      if (!(l < 0.000000000001)) {
        x = (t->a * (j - t->tx) + t->b * (i - t->ty)) / l;
        y = (t->a * (i - t->ty) - t->b * (j - t->tx)) / l;
      }
      const std::array<uint8_t, 4> v = Sample(image, x, y);
      out[0] = v[0];
      out[1] = v[1];
      out[2] = v[2];
      out[3] = v[3];
    }
  }
  return crop;
}

std::array<uint8_t, 4> SampleBilinear(const ImageView& image, double x, double y) {
  return Sample(image, x, y);
}

}  // namespace korvalin::face::internal
