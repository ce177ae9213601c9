#pragma once

#include <string>
#include <string_view>

// Text helpers every library shares, on UTF-8 text.
namespace kvr::base {

// `s` without leading and trailing white space: ASCII blanks and controls
// (tab, LF, VT, FF, CR, 0x1C to 0x1F, space), NEL, no-break and typographic
// spaces, line and paragraph separators — what a person typing into a cell
// or a camera field would call blank. Invalid UTF-8 bytes are kept. Never
// throws; any thread may call.
std::string trim(std::string_view s);

// The same trimming as a view into `s` (empty when `s` is all blank).
std::string_view trim_view(std::string_view s);

// Lower case over all of Unicode ("ÄRZTE" -> "ärzte").
std::string lower(std::string_view s);

// Lower case of the ASCII letters only; other bytes are kept as they are.
// For names and keywords that are ASCII by definition (XML names, file
// extensions, settings values).
std::string lower_ascii(std::string_view s);

}  // namespace kvr::base
