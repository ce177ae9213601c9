#pragma once

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <string>
#include <string_view>

// Every XML part this program reads comes from outside (a client's workbook,
// a user's Word template), so each is parsed the same guarded way: no
// network, no external file, no entity ever substituted, libxml2's own
// messages collected instead of printed, and a part that declares a document
// type refused before any of its declarations take effect (Office files never
// carry one; a crafted one can name local files or expand without bound).
namespace kvr::office::xml_guard {

// The options for outside XML. `huge` lifts libxml2's limits on a single
// text node and nesting depth (documents this program builds itself can
// exceed them); it never enables entity expansion.
int options(bool huge);

enum class Fault { none, doctype, limit, malformed };

struct Problem {
    Fault fault = Fault::none;
    std::string message;  // libxml2's first error, trimmed ("" when none)
    int line = 0;

    explicit operator bool() const { return fault != Fault::none; }
    // What is wrong, in words for the user, completing "its part P …":
    // "declares a document type (<!DOCTYPE …>) …", "is larger than …",
    // "is not well-formed XML (…, line N)".
    std::string describe() const;
};

// Parses a whole part into a tree. On failure returns nullptr and fills
// `problem`. A size beyond what libxml2 takes (2 GiB) is a limit fault.
xmlDoc* parse(std::string_view bytes, const std::string& name, bool huge, Problem& problem);

// While alive, libxml2's messages on this thread are taken into `problem`
// (the first one kept) instead of reaching standard error; attach() also
// routes a text reader's own messages there. The node loop of a reader calls
// check_node() for each node, which flags a document type declaration.
class Capture {
public:
    explicit Capture(Problem& problem);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    void attach(xmlTextReaderPtr reader);
    // False (and the problem set) when the reader stands on a DOCTYPE.
    bool check_node(xmlTextReaderPtr reader);
    // The problem after a reader ended with an error (rc < 0); a plain
    // malformed fault when libxml2 said nothing.
    void reader_failed();

private:
    Problem& m_problem;
    void* m_old_ctx = nullptr;
    xmlStructuredErrorFunc m_old = nullptr;
};

// Records one libxml2 error into `problem` (first one wins; entity errors
// make it a doctype fault, size errors a limit fault).
void note(Problem& problem, const xmlError* error);

}  // namespace kvr::office::xml_guard
