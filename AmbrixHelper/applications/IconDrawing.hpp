#pragma once
// Drawing app icons for the dock a device shows: the icon scaled with a good-quality filter
// into a square RGBA bitmap, encoded as PNG.

#include <cstdint>
#include <optional>
#include <vector>

#include "AmbrixHelper/platform/Workspace.hpp"

namespace ambrix {

// `image` resampled to width × height with a Lanczos filter over premultiplied pixels, so that
// transparent areas do not bleed their colour into the edges. The whole image fills the whole
// bitmap (the result replaces, it does not blend). An invalid image or size gives an invalid
// (empty) image.
RGBAImage scaledImage(const RGBAImage& image, int width, int height);

// The image as an 8-bit RGBA PNG; none when the image is invalid or encoding fails.
std::optional<std::vector<std::uint8_t>> encodePng(const RGBAImage& image);

// Both: the icon as a pixels × pixels PNG, none when any step fails.
std::optional<std::vector<std::uint8_t>> drawIcon(const RGBAImage& image, int pixels);

}  // namespace ambrix
