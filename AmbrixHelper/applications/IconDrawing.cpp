/*
 * Resamples an RGBA image to a given size and encodes it as PNG. Pixels first pass through
 * premultipliedBlocks, which weights colour by alpha and averages blocks for large reductions. A
 * horizontal and then a vertical pass follow, with weights from tapsFor, and the colour is divided
 * by alpha again at the end. Failure travels as an invalid image or an empty optional, so drawIcon
 * can chain the steps without exceptions of its own.
 */
#include "AmbrixHelper/applications/IconDrawing.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ambrix {
namespace {

constexpr double lobes = 3.0;

double sinc(double x) {
  // The limit at 0, where the quotient would be 0/0 and turn every weight it touches into NaN.
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// The sinc curve faded out by a wider one, and 0 from three on. It is negative between 1 and 2,
// which sharpens edges but lets results overshoot the input range.
double lanczos(double x) {
  x = std::abs(x);
  return x < lobes ? sinc(x) * sinc(x / lobes) : 0.0;
}

struct Tap {
  int index;
  float weight;
};

// For every output sample, the source samples it draws from and their weights (summing to 1).
// When shrinking, the filter widens with the scale so that every source pixel contributes.
std::vector<std::vector<Tap>> tapsFor(int source, int target) {
  const double scale = static_cast<double>(source) / target;
  // Not below 1, so that enlarging keeps the filter three source samples wide on either side and
  // interpolates between them.
  const double width = std::max(scale, 1.0);
  const double support = lobes * width;
  std::vector<std::vector<Tap>> taps(static_cast<std::size_t>(target));
  for (int out = 0; out < target; ++out) {
    // Samples are centred at half positions. Shrinking 8 to 4 gives scale 2 and support 6, so
    // output 0 is centred at 1.0 and looks at indexes -5 to 7.
    const double center = (out + 0.5) * scale;
    const int first = static_cast<int>(std::floor(center - support));
    const int last = static_cast<int>(std::ceil(center + support));
    auto& list = taps[static_cast<std::size_t>(out)];
    double sum = 0;
    for (int i = first; i <= last; ++i) {
      const double w = lanczos((i + 0.5 - center) / width);
      if (w == 0.0) continue;
      const int clamped = std::clamp(i, 0, source - 1);  // edges extend outwards
      // Indexes beyond an edge clamp to the same sample one after another, so their weights merge
      // into a single tap. In the example above, -5 to 0 all land on sample 0.
      if (!list.empty() && list.back().index == clamped)
        list.back().weight += static_cast<float>(w);
      else
        list.push_back({clamped, static_cast<float>(w)});
      sum += w;
    }
    if (sum != 0.0)
      for (auto& tap : list) tap.weight = static_cast<float>(tap.weight / sum);
  }
  return taps;
}

// Premultiplied RGBA samples as floats.
struct Plane {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<float> samples;
};

// The image premultiplied (so that colour is weighted by coverage) and, for large reductions,
// averaged over blocks of kx × ky pixels (the last ones may be smaller). Averaging whole blocks
// loses nothing the final filter would keep as long as the result is at least twice the target.
Plane premultipliedBlocks(const RGBAImage& image, std::size_t kx, std::size_t ky) {
  const auto sw = static_cast<std::size_t>(image.width);
  const auto sh = static_cast<std::size_t>(image.height);
  Plane plane;
  // Rounded up so that a partial last block keeps its own sample: 10 pixels in blocks of 4 give 3
  // samples, the last from 2 pixels.
  plane.width = (sw + kx - 1) / kx;
  plane.height = (sh + ky - 1) / ky;
  plane.samples.assign(plane.width * plane.height * 4, 0.0f);
  for (std::size_t oy = 0; oy < plane.height; ++oy) {
    const std::size_t y0 = oy * ky;
    const std::size_t y1 = std::min(y0 + ky, sh);
    float* row = &plane.samples[oy * plane.width * 4];
    for (std::size_t y = y0; y < y1; ++y) {
      const std::uint8_t* in = &image.pixels[y * sw * 4];
      for (std::size_t ox = 0; ox < plane.width; ++ox) {
        const std::size_t x1 = std::min((ox + 1) * kx, sw);
        float sum[4] = {0, 0, 0, 0};
        for (std::size_t x = ox * kx; x < x1; ++x) {
          const float alpha = in[x * 4 + 3];
          sum[0] += in[x * 4] * alpha;
          sum[1] += in[x * 4 + 1] * alpha;
          sum[2] += in[x * 4 + 2] * alpha;
          sum[3] += alpha;
        }
        float* out = &row[ox * 4];
        // Dividing by 255 keeps premultiplied colour on the same 0 to 255 scale as alpha, which is
        // why alpha is added undivided.
        out[0] += sum[0] / 255.0f;
        out[1] += sum[1] / 255.0f;
        out[2] += sum[2] / 255.0f;
        out[3] += sum[3];
      }
    }
    for (std::size_t ox = 0; ox < plane.width; ++ox) {
      // A block cut off by the right or bottom edge is divided by the pixels it really holds; the
      // full block size would darken and fade that edge.
      const float area = static_cast<float>((std::min((ox + 1) * kx, sw) - ox * kx) * (y1 - y0));
      for (int c = 0; c < 4; ++c) row[ox * 4 + static_cast<std::size_t>(c)] /= area;
    }
  }
  return plane;
}

// Adding 0.5 before the truncating cast rounds to nearest, and clamping first keeps the sum at
// 255.5 or less, which still fits a byte.
std::uint8_t toByte(float value) { return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f) + 0.5f); }

}  // namespace

RGBAImage scaledImage(const RGBAImage& image, int width, int height) {
  if (!image.isValid() || width <= 0 || height <= 0) return {};
  const auto dw = static_cast<std::size_t>(width);
  const auto dh = static_cast<std::size_t>(height);

  // Block sizes round down: 1024 to 128 gives blocks of 4 and a plane 256 wide, while 200 to 128
  // gives 0, raised to 1, so nothing is averaged.
  const Plane plane = premultipliedBlocks(image, std::max<std::size_t>(1, static_cast<std::size_t>(image.width) / (2 * dw)),
                                         std::max<std::size_t>(1, static_cast<std::size_t>(image.height) / (2 * dh)));
  const std::size_t sw = plane.width;
  const std::size_t sh = plane.height;
  const std::vector<float>& source = plane.samples;

  // The horizontal pass keeps its floats unclamped and unrounded, so no precision is lost before
  // the vertical pass.
  const auto across = tapsFor(static_cast<int>(sw), width);
  std::vector<float> rows(dw * sh * 4, 0.0f);
  for (std::size_t y = 0; y < sh; ++y)
    for (std::size_t x = 0; x < dw; ++x) {
      float* out = &rows[(y * dw + x) * 4];
      for (const Tap& tap : across[x]) {
        const float* in = &source[(y * sw + static_cast<std::size_t>(tap.index)) * 4];
        for (int c = 0; c < 4; ++c) out[c] += in[c] * tap.weight;
      }
    }

  const auto down = tapsFor(static_cast<int>(sh), height);
  RGBAImage result;
  result.width = width;
  result.height = height;
  result.pixels.resize(dw * dh * 4);
  for (std::size_t y = 0; y < dh; ++y)
    for (std::size_t x = 0; x < dw; ++x) {
      float sum[4] = {0, 0, 0, 0};
      for (const Tap& tap : down[y]) {
        const float* in = &rows[(static_cast<std::size_t>(tap.index) * dw + x) * 4];
        for (int c = 0; c < 4; ++c) sum[c] += in[c] * tap.weight;
      }
      // The filter's negative lobes can overshoot; colour never exceeds its coverage.
      const float alpha = std::clamp(sum[3], 0.0f, 255.0f);
      std::uint8_t* out = &result.pixels[(y * dw + x) * 4];
      out[3] = toByte(alpha);
      // Alpha that rounds to 0 gives black and avoids a division by zero. Otherwise premultiplying
      // is undone: colour 60 at alpha 120 becomes 127.5, stored as 128.
      for (int c = 0; c < 3; ++c)
        out[c] = out[3] == 0 ? 0 : toByte(std::clamp(sum[c], 0.0f, alpha) * 255.0f / alpha);
    }
  return result;
}

std::optional<std::vector<std::uint8_t>> encodePng(const RGBAImage& image) {
  if (!image.isValid()) return std::nullopt;
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGBA;
  // libpng's upper bound for the encoded size, worked out from the width, height and format set
  // above, so one write is enough.
  std::vector<std::uint8_t> data(PNG_IMAGE_PNG_SIZE_MAX(png));
  png_alloc_size_t size = data.size();
  // Size goes in as the buffer's capacity and comes back as the bytes written. The row stride of 0
  // means rows packed without padding.
  const bool written = png_image_write_to_memory(&png, data.data(), &size, 0, image.pixels.data(), 0, nullptr) != 0;
  png_image_free(&png);
  if (!written || size == 0 || size > data.size()) return std::nullopt;
  data.resize(size);
  return data;
}

std::optional<std::vector<std::uint8_t>> drawIcon(const RGBAImage& image, int pixels) {
  // An image that is not square is stretched to fill the square. A size of zero or less gives an
  // invalid bitmap and so no icon.
  RGBAImage bitmap = scaledImage(image, pixels, pixels);
  if (!bitmap.isValid()) return std::nullopt;
  return encodePng(bitmap);
}

}  // namespace ambrix
