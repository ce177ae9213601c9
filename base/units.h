#pragma once

#include <optional>
#include <string>
#include <string_view>

// Temperatures are °C and distances metres everywhere inside the system;
// these convert for display only. A reading and a difference convert
// differently (a delta-T is only scaled), hence the separate formatters.
namespace kvr::units {

struct Units {
    std::string temp = "C";      // "C" or "F"
    std::string distance = "m";  // "m" or "ft"
};

std::optional<double> conv_temp(std::optional<double> c, std::string_view unit = "C");
std::optional<double> conv_delta(std::optional<double> c, std::string_view unit = "C");
std::string temp_symbol(std::string_view unit = "C");

// "" for an absent value.
std::string fmt_temp(std::optional<double> c, std::string_view unit = "C", int decimals = 1,
                     bool with_unit = true);
std::string fmt_delta(std::optional<double> c, std::string_view unit = "C", int decimals = 1,
                      bool with_unit = true);

std::optional<double> conv_distance(std::optional<double> m, std::string_view unit = "m");
std::string dist_symbol(std::string_view unit = "m");
std::string fmt_distance(std::optional<double> m, std::string_view unit = "m", int decimals = 2,
                         bool with_unit = true);

// Any unrecognised unit falls back to Celsius or metres; never fails.
Units norm_units(const std::optional<Units>& units);
Units norm_units(std::string_view temp_unit);

// Fixed-point text rounded to nearest on the exact binary value, halves to even.
std::string fixed(double value, int decimals);

// Rounds to n decimals the way the report shows numbers (nearest on the
// exact binary value, halves to even).
double round_to(double value, int decimals);

}  // namespace kvr::units
