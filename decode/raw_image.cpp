#include "decode/raw_image.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <vector>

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

RawDecode decode_png(std::string_view bytes)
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
    unsigned long long as_read = 0, as_swapped = 0;
    double sum = 0;
    for (int y = 0; y < raw.H; ++y) {
        const uint16_t* row = raw.data.data() + static_cast<size_t>(y) * raw.W;
        sum += row[0];
        for (int x = 1; x < raw.W; ++x) {
            sum += row[x];
            as_read += static_cast<unsigned>(std::abs(int(row[x]) - int(row[x - 1])));
            as_swapped += static_cast<unsigned>(std::abs(int(swapped(row[x])) - int(swapped(row[x - 1]))));
        }
    }
    constexpr unsigned long long decisive = 4;
    if (as_swapped * decisive < as_read)
        return true;
    if (as_read * decisive < as_swapped)
        return false;
    if (png)
        return true;
    return sum / static_cast<double>(raw.data.size()) > 30000.0;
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
        out = decode_png(bytes);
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
