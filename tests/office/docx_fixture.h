#pragma once

#include <string>
#include <vector>

#include "office/zip_package.h"

// The smallest Word packages that show the template engine's behaviour: a
// body (and optionally a default header) written as WordprocessingML text.
namespace kvr::test {

// A .docx with `body` (the children of w:body, section properties added)
// and, when given, a header part holding `header` paragraphs.
office::ZipPackage make_docx(const std::string& body, const std::string& header = {});

// One paragraph holding runs of text; each string is one run, so a tag can
// be split over runs the way Word splits it.
std::string para(const std::vector<std::string>& runs);

// The text of every paragraph of a part, in order (w:br as "\n", w:tab as
// "\t"). Fails the test when the part is not well-formed XML.
std::vector<std::string> paragraph_texts(const std::string& xml);

// Every paragraph's text joined by "|", for compact expectations.
std::string joined_text(const std::string& xml);

}  // namespace kvr::test
