#include "report/lanczos.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvr::report {
namespace {

constexpr double LOBES = 3.0;

double sinc(double x)
{
    if (x == 0.0)
        return 1.0;
    x *= std::numbers::pi;
    return std::sin(x) / x;
}

double lanczos3(double x)
{
    return (x > -LOBES && x < LOBES) ? sinc(x) * sinc(x / LOBES) : 0.0;
}

// The taps of every output sample along one axis. Shrinking widens the
// kernel by the scale so every source pixel contributes; taps that fall
// outside the image are dropped and the rest renormalised.
struct Taps {
    std::vector<int> first;
    std::vector<int> count;
    std::vector<float> weights;  // out_size * stride
    int stride = 0;
};

Taps make_taps(int in_size, int out_size)
{
    const double scale = double(in_size) / out_size;
    const double filter_scale = std::max(scale, 1.0);
    const double support = LOBES * filter_scale;
    Taps t;
    t.stride = int(std::ceil(support)) * 2 + 1;
    t.first.resize(out_size);
    t.count.resize(out_size);
    t.weights.assign(size_t(out_size) * t.stride, 0.0f);
    for (int o = 0; o < out_size; ++o) {
        const double center = (o + 0.5) * scale;
        const int lo = std::max(int(std::floor(center - support + 0.5)), 0);
        const int hi = std::min(int(std::floor(center + support + 0.5)), in_size);
        const int n = std::min(hi - lo, t.stride);
        double sum = 0;
        std::vector<double> w(std::max(n, 0));
        for (int i = 0; i < n; ++i) {
            w[i] = lanczos3((lo + i - center + 0.5) / filter_scale);
            sum += w[i];
        }
        t.first[o] = lo;
        t.count[o] = n;
        for (int i = 0; i < n; ++i)
            t.weights[size_t(o) * t.stride + i] = float(sum != 0 ? w[i] / sum : 0);
    }
    return t;
}

// The taps for one pair of sizes along one axis (0 across, 1 down), kept
// with the thread: every thermal picture of a job has the same sizes, and
// the weights cost two sines each. One kept set per axis, so fetching one
// never replaces the other while it is in use.
const Taps& taps_for(int axis, int in_size, int out_size)
{
    struct Kept {
        int in_size = -1;
        int out_size = -1;
        Taps taps;
    };
    thread_local std::array<Kept, 2> kept;
    Kept& k = kept[static_cast<std::size_t>(axis)];
    if (k.in_size != in_size || k.out_size != out_size) {
        k.taps = make_taps(in_size, out_size);
        k.in_size = in_size;
        k.out_size = out_size;
    }
    return k.taps;
}

}  // namespace

namespace {

// Opaque sources (every thermal picture) need no alpha channel and no
// premultiplication. Pixels are held as four floats (R, G, B and a spare
// lane) so that each tap is one vector multiply-add; the compiler does not
// vectorise the scalar loops at -O2 by itself.
typedef float Px __attribute__((vector_size(16)));

// acc[i] += w * in[i]: the vertical pass, most of the work of an
// enlargement. Built also for AVX2, taken where the processor has it: the
// same multiply and add on each float (no fused multiply-add, which would
// round differently), eight at a time instead of four.
__attribute__((target_clones("avx2", "default"))) void add_scaled(float* acc, const float* in, float w,
                                                                   std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        acc[i] += w * in[i];
}

// Blue, green and red in 0..255.5, truncated and packed into an opaque QRgb.
QRgb to_rgb(Px v)
{
    typedef int Pi __attribute__((vector_size(16)));
    const Pi whole = __builtin_convertvector(v, Pi);
#if defined(__SSE2__)
    __m128i lanes;
    std::memcpy(&lanes, &whole, sizeof lanes);
    const __m128i words = _mm_packs_epi32(lanes, lanes);
    return static_cast<QRgb>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words))) | 0xff000000u;
#else
    return qRgb(whole[2], whole[1], whole[0]);
#endif
}

Px load_px(const float* p)
{
    Px v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

QImage resize_opaque(const QImage& source, int width, int height)
{
    const QImage src = source.format() == QImage::Format_RGB32 ? source
                                                               : source.convertToFormat(QImage::Format_RGB32);
    const int sw = src.width();
    const int sh = src.height();
    const Px zero = {0, 0, 0, 0};
    const Px top = {255, 255, 255, 255};

    const Taps& tx = taps_for(0, sw, width);
    // The working rows stay with the thread for its next picture: fresh
    // megabytes cost a page fault every 4 KB, more than the filtering itself.
    // The narrowed rows are held as plain floats, four a pixel, for the
    // vertical pass.
    thread_local std::vector<float> mid;
    thread_local std::vector<Px> row;
    mid.resize(std::max(mid.size(), std::size_t(sh) * width * 4));
    row.resize(std::max(row.size(), std::size_t(sw)));
    for (int y = 0; y < sh; ++y) {
        const auto* px = reinterpret_cast<const QRgb*>(src.constScanLine(y));
        // Blue, green, red: the order of a QRgb's bytes in memory, so the
        // result packs straight back into one.
        for (int x = 0; x < sw; ++x)
            row[x] = Px{float(qBlue(px[x])), float(qGreen(px[x])), float(qRed(px[x])), 0.0f};
        float* out = &mid[std::size_t(y) * width * 4];
        for (int o = 0; o < width; ++o) {
            const float* w = &tx.weights[std::size_t(o) * tx.stride];
            const Px* in = &row[tx.first[o]];
            Px acc = zero;
            for (int i = 0, n = tx.count[o]; i < n; ++i)
                acc += w[i] * in[i];
            // Clipped between the passes as an 8-bit pipeline would, which
            // keeps ringing from compounding at high-contrast corners.
            acc = acc < zero ? zero : acc;
            acc = acc > top ? top : acc;
            std::memcpy(out + std::size_t(o) * 4, &acc, sizeof acc);
        }
    }

    const Taps& ty = taps_for(1, sh, height);
    QImage dst(width, height, QImage::Format_RGB32);
    thread_local std::vector<float> acc;
    const std::size_t floats = std::size_t(width) * 4;
    acc.resize(std::max(acc.size(), floats));
    const Px half = {0.5f, 0.5f, 0.5f, 0.5f};
    for (int o = 0; o < height; ++o) {
        std::fill(acc.begin(), acc.begin() + floats, 0.0f);
        const float* w = &ty.weights[std::size_t(o) * ty.stride];
        for (int i = 0; i < ty.count[o]; ++i)
            add_scaled(acc.data(), &mid[std::size_t(ty.first[o] + i) * floats], w[i], floats);
        auto* px = reinterpret_cast<QRgb*>(dst.scanLine(o));
        int x = 0;
#if defined(__SSE2__)
        // Four pixels a step, each lane clamped, rounded and packed exactly
        // as to_rgb does one pixel: packing pixel by pixel took as long as
        // the filtering.
        const __m128 lo = _mm_setzero_ps();
        const __m128 hi = _mm_set1_ps(255.0f);
        const __m128 round = _mm_set1_ps(0.5f);
        const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xff000000u));
        auto whole = [&](const float* p) {
            // max(lo, v) is "v < lo ? lo : v" and min(hi, v) is "v > hi ?
            // hi : v", lane by lane, as the vector expressions below.
            const __m128 v = _mm_min_ps(hi, _mm_max_ps(lo, _mm_loadu_ps(p)));
            return _mm_cvttps_epi32(_mm_add_ps(v, round));
        };
        for (; x + 4 <= width; x += 4) {
            const float* p = &acc[std::size_t(x) * 4];
            const __m128i low = _mm_packs_epi32(whole(p), whole(p + 4));
            const __m128i high = _mm_packs_epi32(whole(p + 8), whole(p + 12));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(px + x), _mm_or_si128(_mm_packus_epi16(low, high), opaque));
        }
#endif
        for (; x < width; ++x) {
            Px v = load_px(&acc[std::size_t(x) * 4]);
            v = v < zero ? zero : v;
            v = (v > top ? top : v) + half;  // to the nearest whole number
            px[x] = to_rgb(v);
        }
    }
    return dst;
}

}  // namespace

QImage lanczos_resize(const QImage& source, int width, int height)
{
    if (source.isNull() || width <= 0 || height <= 0)
        return {};
    if (!source.hasAlphaChannel())
        return resize_opaque(source, width, height);
    const QImage src = source.convertToFormat(QImage::Format_ARGB32);
    const int sw = src.width();
    const int sh = src.height();

    // Horizontal pass straight from the 8-bit rows into premultiplied floats
    // (B, G, R, A per pixel), so only the narrowed image is held as floats.
    const Taps tx = make_taps(sw, width);
    std::vector<float> mid(size_t(sh) * width * 4);
    std::vector<float> row(size_t(sw) * 4);
    for (int y = 0; y < sh; ++y) {
        const auto* px = reinterpret_cast<const QRgb*>(src.constScanLine(y));
        for (int x = 0; x < sw; ++x) {
            const float a = float(qAlpha(px[x]));
            const float k = a / 255.0f;
            row[size_t(x) * 4 + 0] = qBlue(px[x]) * k;
            row[size_t(x) * 4 + 1] = qGreen(px[x]) * k;
            row[size_t(x) * 4 + 2] = qRed(px[x]) * k;
            row[size_t(x) * 4 + 3] = a;
        }
        float* out = &mid[size_t(y) * width * 4];
        for (int o = 0; o < width; ++o) {
            const float* w = &tx.weights[size_t(o) * tx.stride];
            const float* in = &row[size_t(tx.first[o]) * 4];
            float acc[4] = {0, 0, 0, 0};
            for (int i = 0; i < tx.count[o]; ++i)
                for (int c = 0; c < 4; ++c)
                    acc[c] += w[i] * in[size_t(i) * 4 + c];
            // Clipped between the passes as an 8-bit pipeline would, which
            // keeps ringing from compounding at high-contrast corners.
            const float alpha = std::clamp(acc[3], 0.0f, 255.0f);
            for (int c = 0; c < 3; ++c)
                out[size_t(o) * 4 + c] = std::clamp(acc[c], 0.0f, alpha);
            out[size_t(o) * 4 + 3] = alpha;
        }
    }

    const Taps ty = make_taps(sh, height);
    QImage dst(width, height, QImage::Format_ARGB32);
    std::vector<float> acc(size_t(width) * 4);
    auto to8 = [](float v) { return int(std::clamp(std::lround(v), 0L, 255L)); };
    for (int o = 0; o < height; ++o) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const float* w = &ty.weights[size_t(o) * ty.stride];
        for (int i = 0; i < ty.count[o]; ++i) {
            const float* in = &mid[size_t(ty.first[o] + i) * width * 4];
            const float wi = w[i];
            for (size_t k = 0; k < acc.size(); ++k)
                acc[k] += wi * in[k];
        }
        auto* px = reinterpret_cast<QRgb*>(dst.scanLine(o));
        for (int x = 0; x < width; ++x) {
            const float* p = &acc[size_t(x) * 4];
            const float a = p[3];
            if (a <= 0.0f) {
                px[x] = qRgba(0, 0, 0, 0);
                continue;
            }
            const float k = 255.0f / a;
            px[x] = qRgba(to8(p[2] * k), to8(p[1] * k), to8(p[0] * k), to8(a));
        }
    }
    return dst;
}

}  // namespace kvr::report
