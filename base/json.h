#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// JSON that comes from outside (files, photos' comments, camera files, the
// update server) is parsed through these. The library parses any depth, but
// copying, comparing, printing and converting a value recurse once per
// level: a file of a few hundred thousand brackets overflows the stack. No
// file of ours nests deeper than a handful of levels, so anything past
// kMaxJsonDepth is refused as the library refuses bad syntax.
namespace kvr::base {

inline constexpr std::size_t kMaxJsonDepth = 256;

// The offset of the bracket that opens the (kMaxJsonDepth + 1)-th nested
// array or object of `text` (brackets inside strings don't count); none when
// it never nests that deep. Linear, no allocation; any thread.
std::optional<std::size_t> json_too_deep_at(std::string_view text);

// Json::parse(text), which also throws Json::parse_error for nesting deeper
// than kMaxJsonDepth.
template <class Json>
Json parse_json(std::string_view text)
{
    if (const auto at = json_too_deep_at(text))
        throw Json::parse_error::create(
            101, *at + 1, "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
    return Json::parse(text);
}

// Json::parse(text, nullptr, false): a discarded value for bad syntax and for
// nesting deeper than kMaxJsonDepth. Never throws a parse error.
template <class Json>
Json parse_json_or_discarded(std::string_view text)
{
    if (json_too_deep_at(text))
        return Json(Json::value_t::discarded);
    return Json::parse(text, nullptr, false);
}

}  // namespace kvr::base
