/*
 * Reads, prints and compares the dynamic values handed to a Word template. Readers return a
 * reference into the value or to a static fallback, so callers need not test the kind first. The
 * truth test and the text form switch on the variant's index, which ties their case numbers to the
 * order of alternatives in the declaration of m_v. Equality and ordering are built on the readers,
 * and equality recurs through lists and records.
 */
#include "office/template_value.h"

#include <charconv>
#include <cmath>

namespace kvr::office {

std::string RichText::plain_text() const
{
    std::string out;
    for (const auto& r : runs)
        out += r.text;
    return out;
}

const Value& Value::null_value()
{
    // One shared null lets field() return a reference even when there is no such field.
    static const Value v;
    return v;
}

bool Value::as_bool() const
{
    const bool* b = std::get_if<bool>(&m_v);
    return b && *b;
}

double Value::as_number() const
{
    if (const auto* i = std::get_if<std::int64_t>(&m_v))
        return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&m_v))
        return *d;
    return 0;
}

const std::string& Value::as_string() const
{
    static const std::string empty;
    const auto* s = std::get_if<std::string>(&m_v);
    return s ? *s : empty;
}

const List& Value::as_list() const
{
    static const List empty;
    const auto* l = std::get_if<std::shared_ptr<const List>>(&m_v);
    // The first star gives the shared_ptr inside the variant, the second the list it owns.
    return l ? **l : empty;
}

const Map& Value::as_map() const
{
    static const Map empty;
    const auto* m = std::get_if<std::shared_ptr<const Map>>(&m_v);
    return m ? **m : empty;
}

const RichText* Value::as_rich() const
{
    const auto* r = std::get_if<std::shared_ptr<const RichText>>(&m_v);
    return r ? r->get() : nullptr;
}

const InlineImage* Value::as_image() const
{
    const auto* i = std::get_if<std::shared_ptr<const InlineImage>>(&m_v);
    return i ? i->get() : nullptr;
}

const Value& Value::field(std::string_view name) const
{
    if (!is_map())
        return null_value();
    const Map& m = as_map();
    // The map's transparent std::less<> lets find() take the string_view without building a
    // std::string.
    auto it = m.find(name);
    return it == m.end() ? null_value() : it->second;
}

bool Value::truthy() const
{
    // Case numbers are positions in m_v: 2 is the integer, 5 the list, 6 the record, 7 rich text.
    // A picture falls to the default and is true whether or not its file exists.
    switch (m_v.index()) {
    case 0: return false;
    case 1: return std::get<bool>(m_v);
    case 2: return std::get<std::int64_t>(m_v) != 0;
    case 3: return std::get<double>(m_v) != 0;
    case 4: return !std::get<std::string>(m_v).empty();
    case 5: return !as_list().empty();
    case 6: return !as_map().empty();
    case 7: return !as_rich()->plain_text().empty();
    default: return true;
    }
}

std::string Value::to_text() const
{
    switch (m_v.index()) {
    case 0: return {};
    case 1: return std::get<bool>(m_v) ? "True" : "False";
    case 2: return std::to_string(std::get<std::int64_t>(m_v));
    case 3: {
        const double d = std::get<double>(m_v);
        if (std::isnan(d))
            return "nan";
        if (std::isinf(d))
            return d > 0 ? "inf" : "-inf";
        char buf[64];
        // Gives the shortest digits that read back as the same double: 0.1 gives "0.1", while 3.0
        // gives "3" and needs the suffix below.
        auto res = std::to_chars(buf, buf + sizeof buf, d);
        std::string s(buf, res.ptr);
        // A whole double prints like the template language's float: "3.0".
        if (s.find_first_of(".e") == std::string::npos)
            s += ".0";
        return s;
    }
    case 4: return std::get<std::string>(m_v);
    case 7: return as_rich()->plain_text();
    case 8: return as_image()->path.filename().string();
    case 5: {
        std::string out = "[";
        bool first = true;
        for (const auto& v : as_list()) {
            out += first ? "" : ", ";
            // Strings are quoted inside a list and other kinds recur: 1 and "a" print as [1, 'a'].
            out += v.is_string() ? "'" + v.as_string() + "'" : v.to_text();
            first = false;
        }
        return out + "]";
    }
    default: {
        std::string out = "{";
        bool first = true;
        for (const auto& [k, v] : as_map()) {
            out += first ? "'" : ", '";
            out += k + "': " + (v.is_string() ? "'" + v.as_string() + "'" : v.to_text());
            first = false;
        }
        return out + "}";
    }
    }
}

bool values_equal(const Value& a, const Value& b)
{
    // Integers and doubles meet as doubles, so 1 equals 1.0; a bool is not a number here, so true
    // does not equal 1.
    if (a.is_number() && b.is_number())
        return a.as_number() == b.as_number();
    if (a.is_null() || b.is_null())
        return a.is_null() && b.is_null();
    if (a.is_bool() && b.is_bool())
        return a.as_bool() == b.as_bool();
    if (a.is_string() && b.is_string())
        return a.as_string() == b.as_string();
    if (a.is_list() && b.is_list()) {
        const List& x = a.as_list();
        const List& y = b.as_list();
        if (x.size() != y.size())
            return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!values_equal(x[i], y[i]))
                return false;
        return true;
    }
    if (a.is_map() && b.is_map()) {
        const Map& x = a.as_map();
        const Map& y = b.as_map();
        if (x.size() != y.size())
            return false;
        // Both maps iterate in key order, so equal ones agree pair by pair; the size test above
        // keeps j in range.
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (i->first != j->first || !values_equal(i->second, j->second))
                return false;
        return true;
    }
    if (a.is_rich() && b.is_rich())
        return a.as_rich()->plain_text() == b.as_rich()->plain_text();
    return false;
}

int compare_values(const Value& a, const Value& b)
{
    if (a.is_number() && b.is_number()) {
        const double x = a.as_number(), y = b.as_number();
        // The result 2 is positive, so a caller must test for it before reading the sign as an
        // order.
        if (std::isnan(x) || std::isnan(y))
            return 2;
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (a.is_string() && b.is_string()) {
        const int c = a.as_string().compare(b.as_string());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (a.is_bool() && b.is_bool())
        return int(a.as_bool()) - int(b.as_bool());
    return 2;
}

}  // namespace kvr::office
