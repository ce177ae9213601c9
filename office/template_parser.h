#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "office/template_value.h"

// The tag language of Word templates: {{ expr }}, {{r expr }}, and the
// statements if / elif / else / endif / for / endfor, written {% … %} inside
// a paragraph, {%p … %} for whole paragraphs and {%tr … %} for table rows.
// Expressions: names, dotted fields, [index], literals ('text', "text",
// numbers, true/false/none), ==, !=, <, <=, >, >=, in, not in, and, or, not,
// unary minus and parentheses.
namespace kvr::office {

// A broken or unbalanced tag. The message reads well after "Problem: ".
class TemplateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Expr {
    enum class Kind { Literal, Name, Field, Index, Not, Neg, And, Or, Compare };
    Kind kind = Kind::Literal;
    Value literal;                                // Literal
    std::string name;                             // Name, Field; Compare: the operator
    std::vector<std::shared_ptr<const Expr>> args;
};
using ExprPtr = std::shared_ptr<const Expr>;

enum class TagKind { Print, Rich, If, Elif, Else, EndIf, For, EndFor };
enum class TagLevel { Inline, Paragraph, Row };

struct Tag {
    TagKind kind = TagKind::Print;
    TagLevel level = TagLevel::Inline;
    ExprPtr expr;          // Print, Rich, If, Elif, For (the list)
    std::string loop_var;  // For
    std::string source;    // the tag as written, for messages
};

// Parses one tag, delimiters included ("{{ a.b }}", "{%tr for x in xs %}").
// Throws TemplateError naming the tag.
Tag parse_tag(std::string_view text);

// Parses an expression on its own. Throws TemplateError.
ExprPtr parse_expression(std::string_view text);

// Word's AutoCorrect turns quotes typed inside a tag into curly ones and
// sometimes inserts no-break spaces; the tag language reads them as the
// plain characters.
std::string normalize_tag_text(std::string_view text);

}  // namespace kvr::office
