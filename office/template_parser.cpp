/*
 * Turns the text of a template tag into a Tag with its kind, level, loop variable and expression
 * tree. parse_tag normalises the characters, strips the delimiters, reads prefix and keyword, and
 * hands the remaining expression to parse_expr_text; parse_expression does the same for a bare
 * expression. There tokenize builds a list closed by an End token, and Parser consumes it by
 * recursive descent, from parse_or for the loosest operator down to parse_postfix for the
 * tightest. Errors are thrown as TemplateError quoting the original wording, which is why that
 * text travels beside the normalised one.
 */
#include "office/template_parser.h"

#include <cctype>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"

namespace kvr::office {
namespace {

// Names and operators use text, strings use value alone, and numbers fill both. Tests on text also
// check the type, so a quoted 'or' is not taken for the keyword.
struct Token {
    enum class Type { Name, Number, String, Op, End };
    Type type = Type::End;
    std::string text;
    Value value;
};

// The cast is needed because the ctype functions are undefined for negative values, which the
// bytes of non-ASCII text can have where char is signed.
bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::vector<Token> tokenize(std::string_view s, std::string_view tag)
{
    std::vector<Token> out;
    size_t i = 0;
    auto fail = [&](const std::string& what) {
        throw TemplateError(what + " in tag '" + std::string(tag) + "'");
    };
    while (i < s.size()) {
        const char c = s[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (is_name_start(c)) {
            size_t j = i;
            while (j < s.size() && is_name_char(s[j]))
                ++j;
            out.push_back({Token::Type::Name, std::string(s.substr(i, j - i)), {}});
            i = j;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            size_t j = i;
            bool is_float = false;
            // A dot is taken once, and just in front of a digit: 1.5 is one number, while 1.2.3
            // splits into 1.2, a dot and 3.
            while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) {
                if (s[j] == '.') {
                    // "1.x" would be a field of a number: stop before the dot.
                    if (is_float || j + 1 >= s.size() || !std::isdigit(static_cast<unsigned char>(s[j + 1])))
                        break;
                    is_float = true;
                }
                ++j;
            }
            const std::string num(s.substr(i, j - i));
            Token t{Token::Type::Number, num, {}};
            if (is_float) {
                double d = 0;
                std::from_chars(num.data(), num.data() + num.size(), d);
                t.value = d;
            } else {
                long long v = 0;
                auto r = std::from_chars(num.data(), num.data() + num.size(), v);
                // A number that does not fit long long is refused instead of wrapping round. The
                // sign is a token of its own, so the limit is that of the positive range.
                if (r.ec != std::errc())
                    fail("the number " + num + " is too large");
                t.value = v;
            }
            out.push_back(std::move(t));
            i = j;
        } else if (c == '\'' || c == '"') {
            size_t j = i + 1;
            std::string text;
            while (j < s.size() && s[j] != c) {
                // A backslash takes the next character with it, so an escaped quote does not end
                // the text. n and t become newline and tab, and other characters stand for
                // themselves, so two backslashes give one. A backslash in last place is copied,
                // and the text then fails as not closed.
                if (s[j] == '\\' && j + 1 < s.size()) {
                    const char e = s[j + 1];
                    text += e == 'n' ? '\n' : (e == 't' ? '\t' : e);
                    j += 2;
                } else {
                    text += s[j++];
                }
            }
            if (j >= s.size())
                fail("a text in quotes is not closed");
            out.push_back({Token::Type::String, {}, Value(text)});
            i = j + 1;
        } else {
            // Pairs are tried before single characters; otherwise less-or-equal would split into a
            // less-than sign and a lone equals sign, which is refused.
            static const char* const two[] = {"==", "!=", "<=", ">="};
            std::string op;
            for (const char* t : two)
                if (s.substr(i, 2) == t)
                    op = t;
            if (op.empty() && std::string_view("<>()[].,-").find(c) != std::string_view::npos)
                op = std::string(1, c);
            if (op.empty())
                fail(std::string("unexpected character '") + c + "'");
            out.push_back({Token::Type::Op, op, {}});
            i += op.size();
        }
    }
    // Parser depends on this last token: peek has no bounds check, and looking one place past a
    // Name stays inside the list.
    out.push_back({Token::Type::End, {}, {}});
    return out;
}

// Deeper nesting than any template needs; the parser, the evaluator and the
// tree's release all recurse once per level, so a tag of thousands of "("
// would otherwise run the thread out of stack.
constexpr int kMaxNesting = 64;

// Reads the tokens from left to right without going back. A parse method returns with m_pos on the
// first token it did not use, and its caller decides whether that token may stand there.
class Parser {
public:
    Parser(std::vector<Token> tokens, std::string_view tag) : m_t(std::move(tokens)), m_tag(tag) {}

    ExprPtr parse_full()
    {
        ExprPtr e = parse_or();
        // Leftover tokens are an error: 'a b' stops at b, and 'a - 1' stops at the dash, because a
        // minus is a sign here and not an operator between two values.
        if (peek().type != Token::Type::End)
            fail("unexpected '" + describe(peek()) + "'");
        return e;
    }

    const Token& peek() const { return m_t[m_pos]; }
    bool at_end() const { return peek().type == Token::Type::End; }
    // Stays on the End token once it is reached, so a call there returns End again and m_pos
    // remains a valid index.
    Token next() { return m_t[m_pos < m_t.size() - 1 ? m_pos++ : m_pos]; }
    bool accept_name(std::string_view n)
    {
        if (peek().type == Token::Type::Name && peek().text == n) {
            ++m_pos;
            return true;
        }
        return false;
    }
    bool accept_op(std::string_view op)
    {
        if (peek().type == Token::Type::Op && peek().text == op) {
            ++m_pos;
            return true;
        }
        return false;
    }
    [[noreturn]] void fail(const std::string& what) const
    {
        throw TemplateError(what + " in tag '" + std::string(m_tag) + "'");
    }
    static std::string describe(const Token& t)
    {
        switch (t.type) {
        case Token::Type::End: return "end of tag";
        // A string token has no text, so what was quoted comes from its value.
        case Token::Type::String: return "'" + t.value.as_string() + "'";
        default: return t.text;
        }
    }

    // One level deeper for as long as it lives.
    class Nest {
    public:
        explicit Nest(Parser& p) : m_p(p)
        {
            // parse_full takes the first level through parse_or, so 63 brackets around a name pass
            // and the 64th throws. No destructor runs for a half-built object, so the throw leaves
            // m_depth one too high, but it also ends the parse.
            if (++m_p.m_depth > kMaxNesting)
                m_p.fail("the expression is nested more than " + std::to_string(kMaxNesting) + " levels deep");
        }
        ~Nest() { --m_p.m_depth; }
        Nest(const Nest&) = delete;
        Nest& operator=(const Nest&) = delete;

    private:
        Parser& m_p;
    };

    ExprPtr parse_or()
    {
        const Nest nest(*this);
        ExprPtr left = parse_and();
        // Groups to the left: a or b or c becomes Or(Or(a, b), c). The operands come from
        // parse_and, so a or b and c becomes Or(a, And(b, c)).
        while (accept_name("or"))
            left = binary(Expr::Kind::Or, "or", left, parse_and());
        return left;
    }
    ExprPtr parse_and()
    {
        ExprPtr left = parse_not();
        while (accept_name("and"))
            left = binary(Expr::Kind::And, "and", left, parse_not());
        return left;
    }
    ExprPtr parse_not()
    {
        // Binds looser than a comparison: not a == b negates the whole comparison. A repeated not
        // recurses into this method, so it takes a level each time.
        if (accept_name("not")) {
            const Nest nest(*this);
            auto e = std::make_shared<Expr>();
            e->kind = Expr::Kind::Not;
            e->args.push_back(parse_not());
            return e;
        }
        return parse_compare();
    }
    ExprPtr parse_compare()
    {
        ExprPtr left = parse_unary();
        for (;;) {
            std::string op;
            const Token& t = peek();
            if (t.type == Token::Type::Op &&
                (t.text == "==" || t.text == "!=" || t.text == "<" || t.text == "<=" ||
                 t.text == ">" || t.text == ">=")) {
                op = t.text;
                ++m_pos;
            } else if (accept_name("in")) {
                op = "in";
            } else if (t.type == Token::Type::Name && t.text == "not" &&
                       m_t[m_pos + 1].type == Token::Type::Name && m_t[m_pos + 1].text == "in") {
                // Both words are taken together. A not without in behind it is left unread for the
                // caller, which has no use for it after a value and reports an error.
                m_pos += 2;
                op = "not in";
            } else {
                return left;
            }
            // Checked here so that the message can name the operator; parse_unary would just
            // report a missing value.
            if (at_end())
                fail("a value is missing after '" + op + "'");
            left = binary(Expr::Kind::Compare, op, left, parse_unary());
        }
    }
    ExprPtr parse_unary()
    {
        if (accept_op("(")) {
            // Starts again at the loosest operator, which is how brackets override precedence. The
            // postfix step below then allows a field or index on the result, as in (a or b).c.
            ExprPtr e = parse_or();
            if (!accept_op(")"))
                fail("a ')' is missing");
            return parse_postfix(e);
        }
        if (accept_op("-")) {
            const Nest nest(*this);
            auto e = std::make_shared<Expr>();
            e->kind = Expr::Kind::Neg;
            // The operand takes its fields and indexes before the sign applies, so -a.b is the
            // negation of a.b.
            e->args.push_back(parse_unary());
            return e;
        }
        return parse_postfix(parse_primary());
    }
    ExprPtr parse_primary()
    {
        Token t = next();
        auto e = std::make_shared<Expr>();
        switch (t.type) {
        case Token::Type::Number:
        case Token::Type::String:
            e->kind = Expr::Kind::Literal;
            e->literal = t.value;
            return e;
        case Token::Type::Name:
            if (t.text == "true" || t.text == "True" || t.text == "false" || t.text == "False") {
                e->kind = Expr::Kind::Literal;
                // The first letter is enough, as the test above let through just the spellings of
                // true and false.
                e->literal = Value(t.text[0] == 't' || t.text[0] == 'T');
                return e;
            }
            if (t.text == "none" || t.text == "None") {
                // The literal stays as a new Expr has it.
                e->kind = Expr::Kind::Literal;
                return e;
            }
            // Where a value is due these words are refused: 'and b' reports a value missing before
            // 'and'. Behind a dot they still work as field names, since parse_postfix accepts any
            // Name token there.
            if (t.text == "and" || t.text == "or" || t.text == "in" || t.text == "not")
                fail("a value is missing before '" + t.text + "'");
            e->kind = Expr::Kind::Name;
            e->name = t.text;
            return e;
        case Token::Type::End:
            // fail does not return, so control cannot run on into the next case.
            fail("a value is missing");
        default:
            fail("unexpected '" + describe(t) + "'");
        }
    }
    ExprPtr parse_postfix(ExprPtr e)
    {
        // Each field or index wraps the expression once more.
        std::vector<std::unique_ptr<Nest>> levels;
        for (;;) {
            // The level is taken before the operator is read and held until the method returns, so
            // a.b.c has used two levels by the time it reaches c, and an index expression counts
            // on top of them. Nest cannot be copied or moved, hence the pointers.
            if (peek().type == Token::Type::Op && (peek().text == "." || peek().text == "["))
                levels.push_back(std::make_unique<Nest>(*this));
            if (accept_op(".")) {
                const Token t = next();
                if (t.type != Token::Type::Name && t.type != Token::Type::Number)
                    fail("a field name is missing after '.'");
                auto f = std::make_shared<Expr>();
                f->kind = Expr::Kind::Field;
                // A number behind a dot is a field as well: rows.0 gives a Field node named by the
                // number's text, not an Index node.
                f->name = t.type == Token::Type::Name ? t.text : t.value.to_text();
                f->args.push_back(e);
                e = f;
            } else if (accept_op("[")) {
                auto f = std::make_shared<Expr>();
                f->kind = Expr::Kind::Index;
                f->args.push_back(e);
                f->args.push_back(parse_or());
                if (!accept_op("]"))
                    fail("a ']' is missing");
                e = f;
            } else {
                return e;
            }
        }
    }

    static ExprPtr binary(Expr::Kind kind, std::string op, ExprPtr a, ExprPtr b)
    {
        auto e = std::make_shared<Expr>();
        e->kind = kind;
        e->name = std::move(op);
        e->args = {std::move(a), std::move(b)};
        return e;
    }

private:
    std::vector<Token> m_t;
    size_t m_pos = 0;
    // A view of the caller's text, which must outlive the parser. fail copies it into the message.
    std::string_view m_tag;
    int m_depth = 0;
};

ExprPtr parse_expr_text(std::string_view text, std::string_view tag)
{
    Parser p(tokenize(text, tag), tag);
    return p.parse_full();
}

}  // namespace

// tokenize knows straight quotes and plain spaces, while word processors put in curly quotes and
// no-break spaces. In UTF-8, E2 80 98 and 99 become a single quote, E2 80 9C and 9D a double
// quote, and C2 A0 a space, inside quoted texts too. Other bytes are copied, including a sequence
// cut short at the end. The result can be shorter, so positions in it do not match the input.
std::string normalize_tag_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
            const unsigned char d = static_cast<unsigned char>(text[i + 2]);
            if (d == 0x98 || d == 0x99) { out += '\''; i += 2; continue; }
            if (d == 0x9C || d == 0x9D) { out += '"'; i += 2; continue; }
        }
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xA0) {
            out += ' ';
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

ExprPtr parse_expression(std::string_view text)
{
    // The normalised string is a temporary that lives until the call returns, which is long enough
    // because tokens copy their text. The second argument is the original wording for error
    // messages.
    return parse_expr_text(normalize_tag_text(text), text);
}

Tag parse_tag(std::string_view text)
{
    Tag tag;
    tag.source = std::string(text);
    const std::string norm = normalize_tag_text(text);
    // s and the views cut from it point into norm, so norm must stay unchanged until the function
    // returns.
    std::string_view s = norm;
    const bool is_print = s.starts_with("{{");
    // The length test keeps one percent sign from serving as both opener and closer in a
    // three-character tag, and keeps s.size() - 4 below from wrapping round.
    if (s.size() < 4 || !(is_print ? s.ends_with("}}") : (s.starts_with("{%") && s.ends_with("%}"))))
        throw TemplateError("the tag '" + tag.source + "' is not closed");
    s = s.substr(2, s.size() - 4);
    // Jinja's whitespace-control dashes ({%- … -%}) mean nothing in a Word paragraph.
    if (s.starts_with("-"))
        s.remove_prefix(1);
    // Just a dash that touches the delimiter is dropped. With a space before it, a leading dash
    // stays in the expression and is parsed as a minus sign.
    if (s.ends_with("-"))
        s.remove_suffix(1);

    if (is_print) {
        // Tested before trimming, because the r must touch the opening braces. With a space in
        // front of it, r is an ordinary variable name.
        if (s.starts_with("r ") || s.starts_with("r\t")) {
            tag.kind = TagKind::Rich;
            s.remove_prefix(2);
        }
        s = base::trim_view(s);
        if (s.empty())
            throw TemplateError("the tag '" + tag.source + "' has no variable name in it");
        tag.expr = parse_expr_text(s, tag.source);
        return tag;
    }

    // These prefixes too must directly follow the opener and end in a space. 'tr for x in rows'
    // becomes a row-level tag with 'for x in rows' left to read; with a space before it, tr would
    // be taken as the keyword and refused as unknown.
    if (s.starts_with("tr ")) {
        tag.level = TagLevel::Row;
        s.remove_prefix(3);
    } else if (s.starts_with("p ")) {
        tag.level = TagLevel::Paragraph;
        s.remove_prefix(2);
    }
    s = base::trim_view(s);
    size_t kw_end = 0;
    // Takes the whole word, so 'iffy' is not read as if, while 'if(a)' gives the keyword if and
    // the rest '(a)'.
    while (kw_end < s.size() && is_name_char(s[kw_end]))
        ++kw_end;
    const std::string_view kw = s.substr(0, kw_end);
    const std::string_view rest = base::trim_view(s.substr(kw_end));
    auto no_args = [&](TagKind k) {
        if (!rest.empty())
            throw TemplateError("unexpected '" + std::string(rest) + "' in tag '" + tag.source + "'");
        tag.kind = k;
    };
    auto with_expr = [&](TagKind k) {
        if (rest.empty())
            throw TemplateError("the condition is missing in tag '" + tag.source + "'");
        tag.kind = k;
        tag.expr = parse_expr_text(rest, tag.source);
    };
    if (kw == "if") {
        with_expr(TagKind::If);
    } else if (kw == "elif") {
        with_expr(TagKind::Elif);
    } else if (kw == "else") {
        no_args(TagKind::Else);
    } else if (kw == "endif") {
        no_args(TagKind::EndIf);
    } else if (kw == "endfor") {
        no_args(TagKind::EndFor);
    } else if (kw == "for") {
        size_t v = 0;
        while (v < rest.size() && is_name_char(rest[v]))
            ++v;
        const std::string_view var = rest.substr(0, v);
        std::string_view after = base::trim_view(rest.substr(v));
        // The character behind 'in' must not continue a word: 'for x in rows' passes, 'for x
        // index' does not. A second loop variable is refused too, since in 'for k, v in d' the
        // text after k starts with a comma.
        if (var.empty() || !is_name_start(var[0]) || !after.starts_with("in") ||
            (after.size() > 2 && is_name_char(after[2])))
            throw TemplateError("a loop must read 'for item in list' in tag '" + tag.source + "'");
        after = base::trim_view(after.substr(2));
        if (after.empty())
            throw TemplateError("the list to loop over is missing in tag '" + tag.source + "'");
        tag.kind = TagKind::For;
        // Copied into a string of its own, because var points into norm, which ends with this
        // function.
        tag.loop_var = std::string(var);
        tag.expr = parse_expr_text(after, tag.source);
    } else if (kw.empty()) {
        throw TemplateError("the tag '" + tag.source + "' is empty");
    } else {
        throw TemplateError("unknown statement '" + std::string(kw) + "' in tag '" + tag.source + "'");
    }
    return tag;
}

}  // namespace kvr::office
