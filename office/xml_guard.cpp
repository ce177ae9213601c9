/*
 * Reads XML through libxml2 and turns whatever goes wrong into one Problem. parse() builds a tree,
 * while a caller with its own text reader works through Capture; in both cases libxml2's messages
 * go through on_error() to note(), which sorts them into faults. The first fault is kept, except
 * that a doctype fault replaces an earlier one. A tree parse is also stopped by
 * on_internal_subset(), which finds its Problem through a thread-local pointer that is set just
 * for the read.
 */
#include "office/xml_guard.h"

#include <libxml/xmlerror.h>

#include <climits>
#include <mutex>

namespace kvr::office::xml_guard {
namespace {

void init_once()
{
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

std::string trimmed(const char* text)
{
    // A null message becomes an empty string, which describe() takes as having no detail to show.
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

bool entity_error(int code)
{
    // These codes are reported as a doctype fault, because entities and unfinished declarations
    // belong to a document type.
    switch (code) {
    case XML_ERR_UNDECLARED_ENTITY:
    case XML_WAR_UNDECLARED_ENTITY:
    case XML_ERR_ENTITY_LOOP:
    case XML_ERR_ENTITY_BOUNDARY:
    case XML_ERR_ENTITY_PE_INTERNAL:
    case XML_ERR_ENTITY_NOT_FINISHED:
    case XML_ERR_ENTITY_NOT_STARTED:
    case XML_ERR_ENTITYREF_NO_NAME:
    case XML_ERR_ENTITYREF_SEMICOL_MISSING:
    case XML_ERR_PEREF_NO_NAME:
    case XML_ERR_PEREF_SEMICOL_MISSING:
    case XML_ERR_EXT_ENTITY_STANDALONE:
    case XML_ERR_UNPARSED_ENTITY:
    case XML_ERR_ENTITY_IS_EXTERNAL:
    case XML_ERR_ENTITY_IS_PARAMETER:
    case XML_ERR_ENTITY_CHAR_ERROR:
    case XML_ERR_DOCTYPE_NOT_FINISHED:
    case XML_ERR_EXT_SUBSET_NOT_FINISHED:
        return true;
    default:
        return false;
    }
}

bool limit_error(const xmlError* e)
{
    // Memory failure has a code of its own; the other limits are recognised by the wording of the
    // message, so a change in that wording turns them into malformed faults.
    if (e->code == XML_ERR_NO_MEMORY)
        return true;
    const std::string m = e->message ? e->message : "";
    return m.find("huge") != std::string::npos || m.find("Huge") != std::string::npos ||
           m.find("too long") != std::string::npos || m.find("Excessive depth") != std::string::npos ||
           m.find("max depth") != std::string::npos || m.find("limit") != std::string::npos;
}

// A document type declaration stops the parser before its internal subset is
// read, so no entity is ever declared, let alone expanded.
thread_local Problem* t_tree_problem = nullptr;

void on_internal_subset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*)
{
    // Replaces a fault noted earlier. The message is cleared because describe() has a fixed text
    // for this case.
    if (t_tree_problem && t_tree_problem->fault != Fault::doctype) {
        t_tree_problem->fault = Fault::doctype;
        t_tree_problem->message.clear();
    }
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

void on_error(void* ctx, xmlErrorPtr error)
{
    // The context is the Problem that Capture registered together with this handler.
    if (ctx && error)
        note(*static_cast<Problem*>(ctx), error);
}

}  // namespace

int options(bool huge)
{
    // Never XML_PARSE_NOENT (substitution), XML_PARSE_DTDLOAD/DTDATTR/DTDVALID
    // (external DTDs) or XML_PARSE_XINCLUDE.
    return XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | (huge ? XML_PARSE_HUGE : 0);
}

void note(Problem& problem, const xmlError* error)
{
    if (!error || error->level == XML_ERR_WARNING)
        return;
    if (problem.fault == Fault::doctype)
        return;  // the declaration explains the rest
    // Tested before the check for an earlier fault, so an entity error can still replace a
    // malformed or limit fault.
    if (entity_error(error->code)) {
        problem.fault = Fault::doctype;
        problem.message = trimmed(error->message);
        problem.line = error->line;
        return;
    }
    if (problem.fault != Fault::none)
        return;
    problem.fault = limit_error(error) ? Fault::limit : Fault::malformed;
    problem.message = trimmed(error->message);
    problem.line = error->line;
}

std::string Problem::describe() const
{
    switch (fault) {
    case Fault::none:
        return "is fine";
    case Fault::doctype:
        return "declares a document type or entities (<!DOCTYPE …>), which Office files never contain and which "
               "could make a reader take in other files or unbounded text, so it is not read";
    case Fault::limit:
        return "is larger than this program reads" + (message.empty() ? std::string() : " (" + message + ")");
    case Fault::malformed:
        break;
    }
    std::string s = "is not well-formed XML";
    if (!message.empty())
        s += " (" + message + (line > 0 ? ", line " + std::to_string(line) : std::string()) + ")";
    return s;
}

xmlDoc* parse(std::string_view bytes, const std::string& name, bool huge, Problem& problem)
{
    init_once();
    problem = Problem{};
    // Checked before the cast below, since libxml2 takes the length as an int.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        problem.fault = Fault::limit;
        problem.message = "over 2 GiB";
        return nullptr;
    }
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) {
        problem.fault = Fault::limit;
        problem.message = "out of memory";
        return nullptr;
    }
    ctxt->sax->internalSubset = on_internal_subset;
    Capture capture(problem);
    t_tree_problem = &problem;
    xmlDoc* doc = nullptr;
    {
        // Clears the pointer however the block is left, so it cannot outlast the caller's Problem.
        struct Reset {
            ~Reset() { t_tree_problem = nullptr; }
        } reset;
        doc = xmlCtxtReadMemory(ctxt, bytes.data(), static_cast<int>(bytes.size()), name.c_str(), nullptr,
                                options(huge));
    }
    // Read now, because the context is freed on the next line and the tree lives on without it.
    const bool well_formed = ctxt->wellFormed != 0;
    xmlFreeParserCtxt(ctxt);
    // A tree can come back despite an error; it is handed out only when well formed, with a root
    // element and without a doctype.
    if (doc && (problem.fault == Fault::doctype || !well_formed || !xmlDocGetRootElement(doc))) {
        xmlFreeDoc(doc);
        doc = nullptr;
    }
    // Keeps the promise that a null result comes with a fault, even when libxml2 gave no message.
    if (!doc && problem.fault == Fault::none)
        problem.fault = Fault::malformed;
    return doc;
}

Capture::Capture(Problem& problem) : m_problem(problem)
{
    init_once();
    // The previous handler is restored by the destructor, so captures may be nested as long as
    // they end in reverse order.
    m_old = xmlStructuredError;
    m_old_ctx = xmlStructuredErrorContext;
    xmlSetStructuredErrorFunc(&m_problem, on_error);
}

Capture::~Capture()
{
    xmlSetStructuredErrorFunc(m_old_ctx, m_old);
}

void Capture::attach(xmlTextReaderPtr reader)
{
    if (reader)
        xmlTextReaderSetStructuredErrorHandler(reader, on_error, &m_problem);
}

bool Capture::check_node(xmlTextReaderPtr reader)
{
    if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_DOCUMENT_TYPE)
        return true;
    m_problem.fault = Fault::doctype;
    m_problem.message.clear();
    return false;
}

void Capture::reader_failed()
{
    if (m_problem.fault == Fault::none)
        m_problem.fault = Fault::malformed;
}

}  // namespace kvr::office::xml_guard
