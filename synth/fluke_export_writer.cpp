/*
 * Builds a per-pixel temperature table as one UTF-8 string, re-encodes it when a UTF-16 form is
 * asked for, and writes the bytes to disk. The unit choice and the rounding live in two small
 * helpers, number and shown, which the table and fluke_read_back both call, so the expected values
 * follow the written text. A change to either helper therefore moves both sides together.
 */
#include "synth/fluke_export_writer.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <QString>

namespace kvr::synth {

namespace {

std::string number(double v, int decimals, bool comma)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    std::string s = buf;
    if (comma)
        for (char& c : s)
            if (c == '.')
                c = ',';
    return s;
}

double shown(double c, const FlukeExportDesc& d) { return d.fahrenheit ? c * 1.8 + 32.0 : c; }

void write_bytes(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("could not write " + path.string());
}

}  // namespace

std::string fluke_export_bytes(const FlukeExportDesc& d)
{
    // A string, since adding a char to a literal would move the pointer instead of joining text.
    const std::string sep(1, d.delimiter);
    const std::string unit = d.fahrenheit ? "F" : "C";
    std::string text;
    text += "Image" + sep + "IR_0001.IS2\n";
    text += "Camera Model" + sep + "Ti480 PRO\n";
    if (d.emissivity)
        text += "Emissivity:" + sep + number(*d.emissivity, 2, d.decimal_comma) + "\n";
    if (d.reflected_c)
        text += "Background Temperature:" + sep + number(shown(*d.reflected_c, d), 1, d.decimal_comma) +
                " \xc2\xb0" + unit + "\n";
    if (d.distance_m) {
        const double v = d.distance_in_feet ? *d.distance_m / 0.3048 : *d.distance_m;
        text += "Distance:" + sep + number(v, 2, d.decimal_comma) + (d.distance_in_feet ? " ft\n" : " m\n");
    }
    for (int i = 0; i < d.padding_lines; ++i)
        text += "Note " + std::to_string(i) + sep + "field notes of the inspection, kept with the table\n";
    text += d.italian ? "Tutte le temperature in " + unit + ".\n" : "All temperatures in " + unit + ".\n";
    text += "\n";
    // The corner cell stays empty: with W = 3 and a semicolon this row is ";1;2;3", so the numbers
    // line up with the grid, whose rows start with their own number.
    for (int x = 0; x < d.W; ++x)
        text += sep + std::to_string(x + 1);
    text += "\n";
    for (int y = 0; y < d.H; ++y) {
        text += std::to_string(y + 1);
        for (int x = 0; x < d.W; ++x)
            text += sep + number(shown(d.celsius[static_cast<std::size_t>(y) * d.W + x], d), d.decimals,
                                 d.decimal_comma);
        text += "\n";
    }

    const QString q = QString::fromStdString(text);
    // Splits each code unit by hand so the byte order doesn't depend on the host: the degree sign
    // U+00B0 becomes B0 00 when little is true and 00 B0 otherwise.
    auto utf16 = [&](bool little, bool bom) {
        std::string out;
        if (bom)
            out += little ? std::string("\xFF\xFE", 2) : std::string("\xFE\xFF", 2);
        for (const QChar c : q) {
            const auto u = c.unicode();
            const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
            out += little ? std::string{lo, hi} : std::string{hi, lo};
        }
        return out;
    };
    switch (d.encoding) {
    case TextEncoding::Utf8: return text;
    case TextEncoding::Utf8Bom: return "\xEF\xBB\xBF" + text;
    case TextEncoding::Utf16LeBom: return utf16(true, true);
    case TextEncoding::Utf16BeBom: return utf16(false, true);
    case TextEncoding::Utf16LeNoBom: return utf16(true, false);
    }
    return text;
}

void write_fluke_export(const std::filesystem::path& path, const FlukeExportDesc& desc)
{
    write_bytes(path, fluke_export_bytes(desc));
}

void write_fluke_photo(const std::filesystem::path& path)
{
    // The length is explicit because the literal starts with a zero byte, which would end a C
    // string at once.
    std::string bytes("\x00\x01\x00\x01", 4);
    bytes.append(1020, '\0');
    write_bytes(path, bytes);
}

// With fahrenheit and 2 decimals, 21.456 °C is written as 70.62 and comes back as about 21.4556.
// The decimal comma is left out, as it doesn't change the value and std::stod parses the text
// here.
std::vector<double> fluke_read_back(const FlukeExportDesc& d)
{
    std::vector<double> out;
    out.reserve(d.celsius.size());
    for (double c : d.celsius) {
        // As printf rounds the written value (the exact binary value, to
        // nearest); the reader parses that text back.
        const double written = std::stod(number(shown(c, d), d.decimals, false));
        out.push_back(d.fahrenheit ? (written - 32.0) / 1.8 : written);
    }
    return out;
}

}  // namespace kvr::synth
