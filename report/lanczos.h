#pragma once

#include <QImage>

namespace kvr::report {

// Resamples with a separable Lanczos-3 filter (widened by the scale factor
// when shrinking, so it also anti-aliases). Colours are filtered with
// premultiplied alpha so transparent pixels do not bleed their colour into
// edges. Returns a straight-alpha ARGB32 image (RGB32 for a source without
// alpha channel), or a null image when the source is null or the size is not
// positive. Any thread may call it.
QImage lanczos_resize(const QImage& source, int width, int height);

}  // namespace kvr::report
