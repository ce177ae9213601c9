#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QImage>

#include "report/branding.h"
#include "report/company_info.h"

// What a company-info file holds (the file the Company Info dialog's Export
// writes), read the one way for both of its readers: the dialog's Import and
// a build's company info. Each reader decides what it refuses; this only
// says what is there. Any thread may call; never throws.
namespace kvr::report {

struct CompanyFileValue {
    std::string text;  // null reads as "", a value that is not text as its JSON text
    // What a value that is neither text nor null is ("a number", "true or
    // false", "a list", "a group of values"); nullptr for text and null.
    const char* not_text = nullptr;
};

struct CompanyFileLogo {
    QByteArray bytes;  // "logo_png_b64" decoded; empty when it is not Base64 text
    QImage image;      // null when the bytes are no picture the decoder reads
};

struct CompanyFile {
    // Why the bytes are not UTF-8 JSON (the parser's words); when set,
    // nothing else is.
    std::string json_error;
    bool export_type = false;  // an object whose "_type" is COMPANY_INFO_TYPE
    // Where the fields were read: the "company_info" object, or for a plain
    // "branding.json" the document itself (an object without "company_info").
    // None when the document is not an object or "company_info" is not one.
    enum class Source { None, CompanyInfo, Document } source = Source::None;
    // By COMPANY_FIELDS; absent when the key is not there.
    std::array<std::optional<CompanyFileValue>, std::size(COMPANY_FIELDS)> fields;
    // Present when the document has a "logo_png_b64" that is not null.
    std::optional<CompanyFileLogo> logo;
};

CompanyFile read_company_file(std::string_view bytes);

}  // namespace kvr::report
