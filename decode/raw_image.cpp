#include "decode/raw_image.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <libdeflate.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <png.h>
#include <tiffio.h>

#include "decode/frame_limits.h"

namespace kvr::decode::raw_image_internal {
namespace {

using Problem = RawDecode::Problem;

constexpr int max_side = kMaxFrameSide;
constexpr size_t max_pixels = kMaxFramePixels;

// A frame whose pixels could not come out of the bytes given even at
// deflate's best ratio (about 1032 to 1) is refused before its buffer is
// allocated.
bool frame_fits(size_t w, size_t h, size_t bytes_per_sample, size_t input_size)
{
    return w * h <= max_pixels && w * h * bytes_per_sample <= input_size * 1040 + 4096;
}

RawDecode failed(Problem p, std::string detail)
{
    RawDecode r;
    r.problem = p;
    r.detail = std::move(detail);
    return r;
}

// --- PNG (libpng; its errors come back through longjmp) ---

struct PngSource {
    const unsigned char* data;
    size_t size;
    size_t pos;
    char message[200];
};

void png_read_memory(png_structp png, png_bytep out, size_t length)
{
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    if (src->size - src->pos < length)
        png_error(png, "the image data ends early");
    std::memcpy(out, src->data + src->pos, length);
    src->pos += length;
}

void png_on_error(png_structp png, png_const_charp msg)
{
    auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
    std::snprintf(src->message, sizeof src->message, "%s", msg);
    png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

// Kept apart from decode_png so that no C++ object with a destructor lives
// in the frame that longjmp unwinds.
bool png_read_pixels(PngSource* src, RawDecode* out)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, src, png_on_error, png_on_warning);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    // Set between setjmp and a libpng error: volatile, or the error path
    // may see the value it had at setjmp and leak the row table.
    png_bytep* volatile rows = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        std::free(rows);
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, src, png_read_memory);
    png_set_user_limits(png, max_side, max_side);
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    const int depth = png_get_bit_depth(png, info);
    const int colour = png_get_color_type(png, info);
    if (colour != PNG_COLOR_TYPE_GRAY || (depth != 8 && depth != 16)) {
        out->problem = Problem::not_grey;
        std::snprintf(src->message, sizeof src->message, "colour type %d, %d bits", colour, depth);
        png_destroy_read_struct(&png, &info, nullptr);
        return true;
    }
    if (!frame_fits(w, h, depth == 16 ? 2 : 1, src->size))
        png_error(png, "frame larger than any thermal camera's or than its data");
    if (depth == 16)
        png_set_swap(png);  // host order; the byte-order rule is applied later
    png_set_interlace_handling(png);
    png_read_update_info(png, info);

    out->raw.W = static_cast<int>(w);
    out->raw.H = static_cast<int>(h);
    out->raw.data.assign(static_cast<size_t>(w) * h, 0);
    unsigned char* base = reinterpret_cast<unsigned char*>(out->raw.data.data());
    rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * h));
    if (!rows)
        png_error(png, "out of memory");
    // 8-bit rows are read into the first bytes of each 16-bit row and widened
    // afterwards, right to left, so one buffer serves both depths.
    for (png_uint_32 y = 0; y < h; ++y)
        rows[y] = base + static_cast<size_t>(y) * w * 2;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    std::free(rows);
    rows = nullptr;
    png_destroy_read_struct(&png, &info, nullptr);
    if (depth == 8) {
        for (png_uint_32 y = 0; y < h; ++y) {
            uint16_t* row = out->raw.data.data() + static_cast<size_t>(y) * w;
            const unsigned char* bytes = reinterpret_cast<const unsigned char*>(row);
            for (png_uint_32 x = w; x-- > 0;)
                row[x] = bytes[x];
        }
    }
    return true;
}

uint32_t be32(const unsigned char* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool letter(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// One row of PNG filter undone in place, `prev` being the row above as
// decoded (zeros above the first). The first `bpp` bytes have no left
// neighbour, so they are done apart and the loops carry no tests.
template <size_t bpp>
bool unfilter_row(unsigned char filter, unsigned char* cur, const unsigned char* prev, size_t n)
{
    switch (filter) {
    case 0:
        return true;
    case 1:
        for (size_t i = bpp; i < n; ++i)
            cur[i] = static_cast<unsigned char>(cur[i] + cur[i - bpp]);
        return true;
    case 2:
        for (size_t i = 0; i < n; ++i)
            cur[i] = static_cast<unsigned char>(cur[i] + prev[i]);
        return true;
    case 3:
        for (size_t i = 0; i < bpp && i < n; ++i)
            cur[i] = static_cast<unsigned char>(cur[i] + (prev[i] >> 1));
        for (size_t i = bpp; i < n; ++i)
            cur[i] = static_cast<unsigned char>(cur[i] + ((unsigned{cur[i - bpp]} + prev[i]) >> 1));
        return true;
    case 4: {
        // Paeth's predictor. The left and upper-left bytes stay in
        // registers: read back from the row, each byte would wait on the
        // store just made, which doubles the time of this, the commonest
        // filter.
        auto step = [&](int& left, int& corner, size_t i) {
            const int a = left, b = prev[i], c = corner;
            const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
            const int pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            left = (cur[i] + pred) & 0xff;
            cur[i] = static_cast<unsigned char>(left);
            corner = b;
        };
        if constexpr (bpp == 2) {
            int left0 = 0, left1 = 0, corner0 = 0, corner1 = 0;
            for (size_t i = 0; i + 1 < n; i += 2) {
                step(left0, corner0, i);
                step(left1, corner1, i + 1);
            }
        } else {
            int left = 0, corner = 0;
            for (size_t i = 0; i < n; ++i)
                step(left, corner, i);
        }
        return true;
    }
    default:
        return false;  // no such filter
    }
}

#if defined(__SSE2__)
// Eight rows of 16-bit pixels at once, each row one pixel behind the row
// above it: a pixel's left, upper and upper-left neighbours are then all
// done, and the eight rows' bytes go through each filter side by side in
// one vector each (two bytes a row, as 16-bit lanes), every row under its
// own filter. One row alone is a chain of dependent steps, a byte at a time;
// this is most of what reading a camera's PNG costs after inflating it.
// `rows` points at the first row's filter byte; false for a filter type PNG
// does not define.
bool unfilter_8_rows_16bit(unsigned char* rows, size_t row_bytes, const unsigned char* prev)
{
    constexpr int G = 8;
    const size_t stride = row_bytes + 1;
    const int w = static_cast<int>(row_bytes / 2);
    unsigned char* row[G];
    alignas(16) int16_t is_sub[G * 2], is_up[G * 2], is_avg[G * 2], is_paeth[G * 2], group[G * 2];
    for (int g = 0; g < G; ++g) {
        row[g] = rows + static_cast<size_t>(g) * stride + 1;
        const unsigned char f = row[g][-1];
        if (f > 4)
            return false;
        for (int k = 0; k < 2; ++k) {
            is_sub[2 * g + k] = f == 1 ? -1 : 0;
            is_up[2 * g + k] = f == 2 ? -1 : 0;
            is_avg[2 * g + k] = f == 3 ? -1 : 0;
            is_paeth[2 * g + k] = f == 4 ? -1 : 0;
            group[2 * g + k] = static_cast<int16_t>(g);
        }
    }
    auto load = [](const int16_t* v) { return _mm_load_si128(reinterpret_cast<const __m128i*>(v)); };
    const __m128i sub0 = load(is_sub), sub1 = load(is_sub + 8), up0 = load(is_up), up1 = load(is_up + 8);
    const __m128i avg0 = load(is_avg), avg1 = load(is_avg + 8), paeth0 = load(is_paeth), paeth1 = load(is_paeth + 8);
    const __m128i grp0 = load(group), grp1 = load(group + 8);
    const __m128i zero = _mm_setzero_si128(), byte = _mm_set1_epi16(0xff);
    const __m128i width = _mm_set1_epi16(static_cast<int16_t>(w));
    auto word = [](const unsigned char* p) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return static_cast<int16_t>(v);
    };
    // One filter step of one vector (four rows): a left, b upper, c
    // upper-left bytes, `in` the filtered ones.
    auto predict = [&](__m128i a, __m128i b, __m128i c, __m128i in, __m128i sub, __m128i up, __m128i avg,
                       __m128i paeth) {
        auto blend = [](__m128i m, __m128i yes, __m128i no) {
            return _mm_or_si128(_mm_and_si128(m, yes), _mm_andnot_si128(m, no));
        };
        auto absolute = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
        const __m128i ac = _mm_sub_epi16(a, c), bc = _mm_sub_epi16(b, c);
        const __m128i pa = absolute(bc), pb = absolute(ac), pc = absolute(_mm_add_epi16(ac, bc));
        const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
        const __m128i by_paeth = blend(not_a, blend(_mm_cmpgt_epi16(pb, pc), c, b), a);
        const __m128i by_avg = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
        const __m128i pred = _mm_or_si128(_mm_or_si128(_mm_and_si128(sub, a), _mm_and_si128(up, b)),
                                          _mm_or_si128(_mm_and_si128(avg, by_avg), _mm_and_si128(paeth, by_paeth)));
        return _mm_and_si128(_mm_add_epi16(in, pred), byte);
    };
    __m128i done0 = zero, done1 = zero;    // this step's bytes, the next step's left
    __m128i above0 = zero, above1 = zero;  // this step's upper bytes, the next step's upper-left
    // `all`: every row is inside its width at step t, so nothing is tested.
    auto step = [&]<bool all>(int t) {
        // Upper bytes: the row above the eight for the first row, the bytes
        // just done of the row above for the others.
        const __m128i top = _mm_unpacklo_epi8(_mm_cvtsi32_si128(all || t < w ? word(prev + 2 * t) & 0xffff : 0), zero);
        const __m128i b0 = _mm_or_si128(_mm_slli_si128(done0, 4), top);
        const __m128i b1 = _mm_or_si128(_mm_slli_si128(done1, 4), _mm_srli_si128(done0, 12));
        auto in_word = [&](int g) -> int16_t {
            const int x = t - g;
            return all || (x >= 0 && x < w) ? word(row[g] + 2 * x) : 0;
        };
        const __m128i packed = _mm_set_epi16(in_word(7), in_word(6), in_word(5), in_word(4), in_word(3), in_word(2),
                                             in_word(1), in_word(0));
        done0 = predict(done0, b0, above0, _mm_unpacklo_epi8(packed, zero), sub0, up0, avg0, paeth0);
        done1 = predict(done1, b1, above1, _mm_unpackhi_epi8(packed, zero), sub1, up1, avg1, paeth1);
        above0 = b0;
        above1 = b1;
        if constexpr (!all) {
            // Rows not yet started (or done) keep zeros: a row's first pixel
            // then sees no left or upper-left neighbour, as PNG wants.
            const __m128i t16 = _mm_set1_epi16(static_cast<int16_t>(t));
            auto active = [&](__m128i grp) {
                const __m128i x = _mm_sub_epi16(t16, grp);
                return _mm_andnot_si128(_mm_cmpgt_epi16(zero, x), _mm_cmpgt_epi16(width, x));
            };
            done0 = _mm_and_si128(done0, active(grp0));
            done1 = _mm_and_si128(done1, active(grp1));
        }
        const __m128i out = _mm_packus_epi16(done0, done1);
        auto put = [&](int g, int v) {
            const int x = t - g;
            if (all || (x >= 0 && x < w)) {
                const uint16_t u = static_cast<uint16_t>(v);
                std::memcpy(row[g] + 2 * x, &u, 2);
            }
        };
        put(0, _mm_extract_epi16(out, 0));
        put(1, _mm_extract_epi16(out, 1));
        put(2, _mm_extract_epi16(out, 2));
        put(3, _mm_extract_epi16(out, 3));
        put(4, _mm_extract_epi16(out, 4));
        put(5, _mm_extract_epi16(out, 5));
        put(6, _mm_extract_epi16(out, 6));
        put(7, _mm_extract_epi16(out, 7));
    };
    const int end = w + G - 1;
    int t = 0;
    for (; t < std::min(G - 1, end); ++t)
        step.template operator()<false>(t);
    for (; t < w; ++t)
        step.template operator()<true>(t);
    for (; t < end; ++t)
        step.template operator()<false>(t);
    return true;
}
#endif

// Undoes the PNG row filters of `rows` rows (each a filter byte and
// `row_bytes` bytes) in place.
template <size_t bpp>
bool unfilter(unsigned char* data, size_t rows, size_t row_bytes)
{
    const std::vector<unsigned char> zeros(row_bytes, 0);
    const unsigned char* prev = zeros.data();
    const size_t stride = row_bytes + 1;
    size_t y = 0;
#if defined(__SSE2__)
    if constexpr (bpp == 2) {
        for (; y + 8 <= rows; y += 8) {
            if (!unfilter_8_rows_16bit(data + y * stride, row_bytes, prev))
                return false;
            prev = data + (y + 7) * stride + 1;
        }
    }
#endif
    for (; y < rows; ++y) {
        unsigned char* row = data + y * stride;
        if (!unfilter_row<bpp>(row[0], row + 1, prev, row_bytes))
            return false;
        prev = row + 1;
    }
    return true;
}

}  // namespace

// zlib through libpng is most of the time a cold read of a photograph
// takes; libdeflate inflates the same stream several times faster. Only
// the plainest PNG is taken here, the kind every camera writes; for anything
// else libpng decides, so a damaged file gets libpng's answer and message.
std::optional<RawThermal> decode_plain_png(std::string_view bytes)
{
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    static constexpr unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (n < 8 + 25 || std::memcmp(b, sig, 8) != 0)
        return std::nullopt;
    // The chunks: IHDR first, its IDATs in one run, IEND last; between them
    // only ancillary chunks, which change no pixel. Every CRC must hold.
    size_t pos = 8;
    uint32_t w = 0, h = 0;
    int depth = 0;
    std::vector<std::string_view> idat;
    bool idat_done = false, ended = false;
    while (!ended) {
        if (n - pos < 12)
            return std::nullopt;
        const uint32_t len = be32(b + pos);
        if (len > n - pos - 12 || len > 0x7fffffffu)
            return std::nullopt;
        const unsigned char* type = b + pos + 4;
        if (!letter(type[0]) || !letter(type[1]) || !letter(type[2]) || !letter(type[3]))
            return std::nullopt;
        if (libdeflate_crc32(0, type, len + 4) != be32(type + 4 + len))
            return std::nullopt;
        const std::string_view name(reinterpret_cast<const char*>(type), 4);
        const unsigned char* data = type + 4;
        if (pos == 8) {
            if (name != "IHDR" || len != 13)
                return std::nullopt;
            w = be32(data);
            h = be32(data + 4);
            depth = data[8];
            // grey, deflate, adaptive filters, not interlaced
            if ((depth != 8 && depth != 16) || data[9] != 0 || data[10] != 0 || data[11] != 0 || data[12] != 0)
                return std::nullopt;
        } else if (name == "IDAT") {
            if (idat_done)
                return std::nullopt;
            idat.emplace_back(reinterpret_cast<const char*>(data), len);
        } else if (name == "IEND") {
            if (len != 0)
                return std::nullopt;
            ended = true;
        } else if (type[0] & 0x20) {
            // ancillary; a large one would meet libpng's chunk size limit
            if (len > (1u << 20))
                return std::nullopt;
            if (!idat.empty())
                idat_done = true;
        } else {
            return std::nullopt;
        }
        pos += size_t{len} + 12;
    }
    if (idat.empty() || w == 0 || h == 0 || w > max_side || h > max_side)
        return std::nullopt;
    const size_t bpp = static_cast<size_t>(depth / 8);
    if (!frame_fits(w, h, bpp, n))
        return std::nullopt;

    // Cameras and Qt split the stream over many IDATs; it is joined in a
    // buffer kept per thread, like the rows below.
    thread_local std::string joined;
    std::string_view stream = idat.front();
    if (idat.size() > 1) {
        joined.clear();
        for (std::string_view part : idat)
            joined.append(part);
        stream = joined;
    }
    // A stream whose header asks for a window smaller than its data could
    // reach further back than zlib allows; libdeflate would not object.
    const size_t row_bytes = size_t{w} * bpp;
    const size_t out_size = (row_bytes + 1) * h;
    if (stream.size() < 2)
        return std::nullopt;
    const unsigned window_log = (static_cast<unsigned char>(stream[0]) >> 4) + 8;
    if (window_log < 15 && out_size > (size_t{1} << window_log))
        return std::nullopt;

    // The inflated rows are scratch: one buffer per thread, kept for the
    // next photograph (up to a big sensor's frame), so that a cold read does
    // not fault in fresh pages every time.
    thread_local std::vector<unsigned char> kept;
    std::vector<unsigned char> once;
    std::vector<unsigned char>& pixels = out_size <= (size_t{4} << 20) ? kept : once;
    pixels.resize(out_size);
    struct Free {
        void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
    };
    thread_local std::unique_ptr<libdeflate_decompressor, Free> inflater(libdeflate_alloc_decompressor());
    if (!inflater)
        return std::nullopt;
    size_t used = 0, made = 0;
    if (libdeflate_zlib_decompress_ex(inflater.get(), stream.data(), stream.size(), pixels.data(), out_size, &used,
                                      &made) != LIBDEFLATE_SUCCESS ||
        used != stream.size() || made != out_size)
        return std::nullopt;
    if (!(bpp == 2 ? unfilter<2>(pixels.data(), h, row_bytes) : unfilter<1>(pixels.data(), h, row_bytes)))
        return std::nullopt;

    RawThermal raw;
    raw.W = static_cast<int>(w);
    raw.H = static_cast<int>(h);
    raw.data.resize(size_t{w} * h);
    uint16_t* out = raw.data.data();
    for (size_t y = 0; y < h; ++y) {
        const unsigned char* row = pixels.data() + y * (row_bytes + 1) + 1;
        if (bpp == 2)
            for (size_t x = 0; x < w; ++x)
                out[x] = static_cast<uint16_t>((row[2 * x] << 8) | row[2 * x + 1]);
        else
            for (size_t x = 0; x < w; ++x)
                out[x] = row[x];
        out += w;
    }
    return raw;
}

RawDecode decode_png_with_libpng(std::string_view bytes)
{
    PngSource src{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0, {0}};
    RawDecode out;
    if (!png_read_pixels(&src, &out))
        return failed(Problem::damaged, src.message[0] ? src.message : "unreadable PNG");
    if (out.problem != Problem::none) {
        out.detail = src.message;
        out.raw = RawThermal{};
    }
    return out;
}

namespace {

// --- TIFF (libtiff over the bytes in memory) ---

struct TiffSource {
    const char* data;
    toff_t size;
    toff_t pos;
    std::string message;
};

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t n)
{
    auto* s = static_cast<TiffSource*>(h);
    if (s->pos >= s->size)
        return 0;
    const toff_t take = std::min<toff_t>(static_cast<toff_t>(n), s->size - s->pos);
    std::memcpy(buf, s->data + s->pos, take);
    s->pos += take;
    return static_cast<tmsize_t>(take);
}

tmsize_t tiff_write(thandle_t, void*, tmsize_t)
{
    return 0;
}

toff_t tiff_seek(thandle_t h, toff_t off, int whence)
{
    auto* s = static_cast<TiffSource*>(h);
    toff_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->size : 0;
    s->pos = base + off;
    return s->pos;
}

int tiff_close(thandle_t)
{
    return 0;
}

toff_t tiff_size(thandle_t h)
{
    return static_cast<TiffSource*>(h)->size;
}

int tiff_map(thandle_t, void**, toff_t*)
{
    return 0;
}

void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_on_error(TIFF*, void* user, const char*, const char* fmt, va_list ap)
{
    char buf[200];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    auto* s = static_cast<TiffSource*>(user);
    if (s->message.empty())
        s->message = buf;
    return 1;
}

int tiff_on_warning(TIFF*, void*, const char*, const char*, va_list)
{
    return 1;  // handled: nothing on stderr
}

RawDecode decode_tiff(std::string_view bytes)
{
    TiffSource src{bytes.data(), static_cast<toff_t>(bytes.size()), 0, {}};
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_on_error, &src);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_on_warning, &src);
    TIFF* tif = TIFFClientOpenExt("raw", "rm", &src, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                  tiff_map, tiff_unmap, opts);
    TIFFOpenOptionsFree(opts);
    if (!tif)
        return failed(Problem::damaged, src.message.empty() ? "unreadable TIFF" : src.message);

    uint32_t w = 0, h = 0;
    uint16_t spp = 1, bits = 1, format = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_MINISBLACK;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    RawDecode out;
    if (spp != 1 || (bits != 8 && bits != 16) || format != SAMPLEFORMAT_UINT ||
        (photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_MINISWHITE)) {
        TIFFClose(tif);
        return failed(Problem::not_grey, std::to_string(spp) + " samples of " + std::to_string(bits) + " bits");
    }
    if (w == 0 || h == 0 || w > max_side || h > max_side || TIFFIsTiled(tif) ||
        !frame_fits(w, h, bits / 8, bytes.size())) {
        TIFFClose(tif);
        return failed(Problem::damaged, "unsupported TIFF layout");
    }
    out.raw.W = static_cast<int>(w);
    out.raw.H = static_cast<int>(h);
    out.raw.data.assign(static_cast<size_t>(w) * h, 0);
    std::vector<unsigned char> line(static_cast<size_t>(TIFFScanlineSize(tif)) + 16);
    for (uint32_t y = 0; y < h; ++y) {
        if (TIFFReadScanline(tif, line.data(), y, 0) < 0) {
            TIFFClose(tif);
            return failed(Problem::damaged, src.message.empty() ? "truncated TIFF" : src.message);
        }
        uint16_t* row = out.raw.data.data() + static_cast<size_t>(y) * w;
        if (bits == 16)
            std::memcpy(row, line.data(), static_cast<size_t>(w) * 2);  // libtiff gives host order
        else
            for (uint32_t x = 0; x < w; ++x)
                row[x] = line[x];
    }
    TIFFClose(tif);
    return out;
}

uint16_t swapped(uint16_t v)
{
    return static_cast<uint16_t>((v >> 8) | (v << 8));
}

// FLIR writes the PNG's 16-bit samples little-endian, against the PNG rule.
// A thermal frame is smooth in its true byte order (the low byte carries the
// noise), while the wrong order puts that noise in the high byte, so a frame
// that is clearly smoother read the other way is taken that way. A clean,
// even scene (a hot spot on a flat wall) is smooth either way: then a PNG is
// read little-endian and a TIFF, whose header names its order, as it is
// unless its mean is implausibly high. A mean above 30000 alone misreads
// frames such as a FLIR ONE's whose swapped counts happen to average lower.
bool byte_swapped(const RawThermal& raw, bool png)
{
    unsigned long long as_read = 0, as_swapped = 0, sum = 0;
    // Per-row sums in 32 bits (a row of 2048 differences fits) let the
    // compiler vectorise the loop; the totals are exact either way.
    for (int y = 0; y < raw.H; ++y) {
        const uint16_t* row = raw.data.data() + static_cast<size_t>(y) * raw.W;
        uint32_t row_sum = row[0], row_read = 0, row_swapped = 0;
        for (int x = 1; x < raw.W; ++x) {
            const int a = row[x - 1], b = row[x];
            const int sa = swapped(row[x - 1]), sb = swapped(row[x]);
            row_sum += static_cast<uint32_t>(b);
            row_read += static_cast<uint32_t>(b > a ? b - a : a - b);
            row_swapped += static_cast<uint32_t>(sb > sa ? sb - sa : sa - sb);
        }
        sum += row_sum;
        as_read += row_read;
        as_swapped += row_swapped;
    }
    constexpr unsigned long long decisive = 4;
    if (as_swapped * decisive < as_read)
        return true;
    if (as_read * decisive < as_swapped)
        return false;
    if (png)
        return true;
    return static_cast<double>(sum) / static_cast<double>(raw.data.size()) > 30000.0;
}

}  // namespace

RawDecode decode_raw_image(std::string_view bytes)
{
    if (bytes.empty())
        return failed(Problem::empty, "no raw thermal image");
    static constexpr unsigned char png_sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    RawDecode out;
    const bool png = bytes.size() >= 8 && std::memcmp(bytes.data(), png_sig, 8) == 0;
    if (png) {
        if (auto plain = decode_plain_png(bytes))
            out.raw = std::move(*plain);
        else
            out = decode_png_with_libpng(bytes);
    } else if (bytes.size() >= 4 && (bytes.substr(0, 4) == std::string_view("II*\0", 4) ||
                                     bytes.substr(0, 4) == std::string_view("MM\0*", 4))) {
        out = decode_tiff(bytes);
    } else {
        return failed(Problem::not_grey, "neither PNG nor TIFF");
    }
    if (out.problem != Problem::none || out.raw.data.empty())
        return out.problem != Problem::none ? out : failed(Problem::damaged, "empty image");

    if (byte_swapped(out.raw, png))
        for (uint16_t& v : out.raw.data)
            v = swapped(v);
    return out;
}

}  // namespace kvr::decode::raw_image_internal
