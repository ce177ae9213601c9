#include "base/text.h"

#include <algorithm>
#include <cstddef>

#include <QString>

namespace kvr::base {
namespace {

// Decodes the UTF-8 code point at s[i], advancing i. A byte that does not
// start a complete sequence reads as itself (and `valid` turns false), so
// nothing is lost and a broken lead byte never swallows the next character.
char32_t next_code_point(std::string_view s, std::size_t& i, bool* valid = nullptr)
{
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size())
        len = 0;
    for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
            len = 0;
    if (len == 0) {
        if (valid)
            *valid = false;
        ++i;
        return c;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

bool valid_utf8(std::string_view s)
{
    bool valid = true;
    for (std::size_t i = 0; i < s.size() && valid;)
        next_code_point(s, i, &valid);
    return valid;
}

bool is_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::string_view trim_view(std::string_view s)
{
    std::size_t begin = s.size(), end = 0;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        if (!is_space(next_code_point(s, i))) {
            begin = std::min(begin, at);
            end = i;
        }
    }
    return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

std::string lower_ascii(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string lower(std::string_view s)
{
    // Qt would turn a broken byte into U+FFFD; such text is lowered byte by
    // byte instead so that no byte is lost.
    if (std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) ||
        !valid_utf8(s))
        return lower_ascii(s);
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toLower().toStdString();
}

}  // namespace kvr::base
