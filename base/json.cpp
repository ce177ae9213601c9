/*
 * Scans JSON text once, tracking only strings and bracket depth, so that parse_json and
 * parse_json_or_discarded can refuse deep nesting before a value is built.
 */
#include "base/json.h"

namespace kvr::base {

std::optional<std::size_t> json_too_deep_at(std::string_view text)
{
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;  // the escaped character can't end the string
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            // 256 open levels pass; with 257 opening brackets in a row the last one, at offset
            // 256, is returned.
            if (++depth > kMaxJsonDepth)
                return i;
            break;
        case ']':
        case '}':
            // Unbalanced closers are the parser's to refuse.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return std::nullopt;
}

}  // namespace kvr::base
