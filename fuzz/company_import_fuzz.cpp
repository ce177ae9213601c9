// libFuzzer entry point for the Company Info dialog's import of an export
// file: any bytes give the checked fields or a message, never a crash, and
// a message whenever nothing is given.
#include <cstddef>
#include <cstdint>

#include "app/company_import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QString error;
    const auto got = kvr::app::parse_company_import(
        QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)), &error);
    if (!got && error.isEmpty())
        __builtin_trap();  // a refusal must say why
    if (got && got->fields.size() != static_cast<qsizetype>(kvr::app::FIELDS().size()))
        __builtin_trap();  // every field is there, "" when absent
    if (got && got->logo_png && !got->logo_problem.isEmpty())
        __builtin_trap();  // a logo is either imported or left out with a reason
    return 0;
}
