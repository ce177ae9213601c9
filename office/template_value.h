#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// The values a Word template receives: a small dynamic type like the one of
// the template language (null, bool, number, text, list, record), plus the
// two values that become Word markup rather than text: formatted runs and
// pictures.
namespace kvr::office {

// One formatted run. Empty strings and 0 mean "as the surrounding text".
struct RichRun {
    std::string text{};
    std::string color{};    // six hex digits RRGGBB
    bool bold = false;
    bool italic = false;
    bool underline = false;
    int size = 0;           // half-points (16 = 8 pt)
    std::string highlight{};  // a Word highlight name: "yellow", "green", ...
    std::string font{};       // font family, e.g. "Calibri"
};

// A list of formatted runs placed where a {{r name }} (or {{ name }}) tag stands.
struct RichText {
    std::vector<RichRun> runs;

    RichText() = default;
    explicit RichText(RichRun run) { runs.push_back(std::move(run)); }
    RichText& add(RichRun run) { runs.push_back(std::move(run)); return *this; }
    std::string plain_text() const;
};

// A picture placed inline at a fixed width; the height follows the image's
// aspect ratio. A path that does not exist renders as nothing.
struct InlineImage {
    std::filesystem::path path;
    double width_mm = 0;
};

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

class Value {
public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : m_v(b) {}
    Value(int i) : m_v(static_cast<std::int64_t>(i)) {}
    Value(long i) : m_v(static_cast<std::int64_t>(i)) {}
    Value(long long i) : m_v(static_cast<std::int64_t>(i)) {}
    Value(unsigned i) : m_v(static_cast<std::int64_t>(i)) {}
    Value(unsigned long i) : m_v(static_cast<std::int64_t>(i)) {}
    Value(double d) : m_v(d) {}
    Value(const char* s) : m_v(std::string(s)) {}
    Value(std::string s) : m_v(std::move(s)) {}
    Value(std::string_view s) : m_v(std::string(s)) {}
    Value(List l) : m_v(std::make_shared<const List>(std::move(l))) {}
    Value(Map m) : m_v(std::make_shared<const Map>(std::move(m))) {}
    Value(RichText r) : m_v(std::make_shared<const RichText>(std::move(r))) {}
    Value(InlineImage i) : m_v(std::make_shared<const InlineImage>(std::move(i))) {}

    bool is_null() const { return m_v.index() == 0; }
    bool is_bool() const { return std::holds_alternative<bool>(m_v); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(m_v); }
    bool is_number() const { return is_int() || std::holds_alternative<double>(m_v); }
    bool is_string() const { return std::holds_alternative<std::string>(m_v); }
    bool is_list() const { return std::holds_alternative<std::shared_ptr<const List>>(m_v); }
    bool is_map() const { return std::holds_alternative<std::shared_ptr<const Map>>(m_v); }
    bool is_rich() const { return std::holds_alternative<std::shared_ptr<const RichText>>(m_v); }
    bool is_image() const { return std::holds_alternative<std::shared_ptr<const InlineImage>>(m_v); }

    // Accessors return a fallback (false, 0, "", empty list/map, nullptr)
    // when the value holds another kind.
    bool as_bool() const;
    double as_number() const;
    const std::string& as_string() const;
    const List& as_list() const;
    const Map& as_map() const;
    const RichText* as_rich() const;
    const InlineImage* as_image() const;

    // Field of a record; null when this is not a record or has no such field.
    const Value& field(std::string_view name) const;

    // Truth as the template language sees it: null, false, 0, "" and empty
    // lists and records are false.
    bool truthy() const;
    // Text a {{ }} tag prints: "" for null, "True"/"False", whole numbers
    // without a decimal point, other numbers in their shortest exact form.
    std::string to_text() const;

    static const Value& null_value();

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string,
                 std::shared_ptr<const List>, std::shared_ptr<const Map>,
                 std::shared_ptr<const RichText>, std::shared_ptr<const InlineImage>>
        m_v;
};

// The variables handed to one rendering.
using Context = Map;

// Equality and ordering used by ==, <, in: numbers compare by value, text by
// bytes, lists and records element by element; different kinds are unequal
// and unordered (compare() gives nothing).
bool values_equal(const Value& a, const Value& b);
// -1, 0, 1, or 2 when the two cannot be ordered.
int compare_values(const Value& a, const Value& b);

}  // namespace kvr::office
