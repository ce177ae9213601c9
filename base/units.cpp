/*
 * Converts Celsius and metre values for display and prints them as fixed-point text. The
 * formatters convert first and then round through fixed, so a value is rounded once, in the unit
 * shown. Unit names compare without regard to case, and an unmatched one means Celsius or metres.
 */
#include "base/units.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace kvr::units {
namespace {

bool equals_ci(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // tolower is undefined for negative values other than EOF, so bytes above 0x7F must go in as
    // unsigned char.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

std::string fixed(double value, int decimals)
{
    // printf rounds the exact binary value to nearest (ties to even under the
    // default rounding mode), which is what the report shows everywhere.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals < 0 ? 0 : decimals, value);
    // A reading just below zero rounds to zero; "-0.0 °C" reads as a fault.
    if (buf[0] == '-' && std::strspn(buf + 1, "0.") == std::strlen(buf + 1))
        return buf + 1;
    // -0.04 at one decimal has already left as "0.0"; -0.06 gets here as "-0.1" and keeps its
    // sign.
    return buf;
}

double round_to(double value, int decimals)
{
    if (!std::isfinite(value))
        return value;
    // Going through the printed text keeps number and report equal: 0.25 at one decimal is an
    // exact tie and gives 0.2.
    return std::strtod(fixed(value, decimals).c_str(), nullptr);
}

std::optional<double> conv_temp(std::optional<double> c, std::string_view unit)
{
    if (!c)
        return std::nullopt;
    return equals_ci(unit, "F") ? *c * 9.0 / 5.0 + 32.0 : *c;
}

std::optional<double> conv_delta(std::optional<double> c, std::string_view unit)
{
    if (!c)
        return std::nullopt;
    // No offset of 32 here: a difference of 10 °C is 18 °F, while a reading of 10 °C is 50 °F.
    return equals_ci(unit, "F") ? *c * 9.0 / 5.0 : *c;
}

std::string temp_symbol(std::string_view unit)
{
    return equals_ci(unit, "F") ? "\u00B0F" : "\u00B0C";
}

std::string fmt_temp(std::optional<double> c, std::string_view unit, int decimals, bool with_unit)
{
    auto v = conv_temp(c, unit);
    if (!v)
        return "";
    std::string s = fixed(*v, decimals);
    return with_unit ? s + " " + temp_symbol(unit) : s;
}

std::string fmt_delta(std::optional<double> c, std::string_view unit, int decimals, bool with_unit)
{
    auto v = conv_delta(c, unit);
    if (!v)
        return "";
    std::string s = fixed(*v, decimals);
    return with_unit ? s + " " + temp_symbol(unit) : s;
}

std::optional<double> conv_distance(std::optional<double> m, std::string_view unit)
{
    if (!m)
        return std::nullopt;
    return equals_ci(unit, "ft") ? *m * 3.280839895 : *m;
}

std::string dist_symbol(std::string_view unit)
{
    return equals_ci(unit, "ft") ? "ft" : "m";
}

std::string fmt_distance(std::optional<double> m, std::string_view unit, int decimals,
                         bool with_unit)
{
    auto v = conv_distance(m, unit);
    if (!v)
        return "";
    std::string s = fixed(*v, decimals);
    return with_unit ? s + " " + dist_symbol(unit) : s;
}

Units norm_units(const std::optional<Units>& units)
{
    Units in = units.value_or(Units{});
    Units out;
    // Whatever the input's case, one fixed spelling comes out: "f" becomes "F", "FT" becomes "ft".
    out.temp = equals_ci(in.temp, "F") ? "F" : "C";
    out.distance = equals_ci(in.distance, "ft") ? "ft" : "m";
    return out;
}

Units norm_units(std::string_view temp_unit)
{
    // The distance keeps its default, so this overload always yields metres.
    Units u;
    u.temp = std::string(temp_unit);
    return norm_units(std::optional<Units>(u));
}

}  // namespace kvr::units
