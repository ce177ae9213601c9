#pragma once

#include <optional>
#include <vector>

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include "report/branding.h"

// The company-info export file as the Company Info dialog imports it: its
// fields and logo, checked before anything is applied. The file is read as
// a build reads it (report/company_info_file.h); what the import refuses is
// decided here. Qt Core and Gui only, so it can be fuzzed without the dialog.
namespace kvr::app {

struct CompanyField {
    const char* key;
    const char* label;
    bool multi_line;
    std::string report::Branding::*member;
};
// The nine text fields in form order ("job_type" is not among them).
const std::vector<CompanyField>& FIELDS();
// The job types in choice order; the first is the fallback.
const QStringList& JOB_TYPES();

// What an import file holds once it has been checked: every one of the nine
// keys (missing and null read as "") and, when present and readable, the
// logo's bytes.
struct CompanyImport {
    QMap<QString, QString> fields;
    std::optional<QByteArray> logo_png;
    // Why the file's logo is left out ("" when it has none or it can be read):
    // the fields are imported all the same.
    QString logo_problem;
};
// Checks the whole file before anything is applied. Nothing and a complete
// user message (`error`) when it is not UTF-8 JSON, when a field is neither
// text nor null, or when it holds none of the nine keys.
[[nodiscard]] std::optional<CompanyImport> parse_company_import(const QByteArray& bytes,
                                                                QString* error);

// "Could not read that file:" and the reason on the next line.
QString read_error_text(const QString& why);

}  // namespace kvr::app
