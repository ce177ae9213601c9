#pragma once

#include <filesystem>

#include <QString>

namespace kvr::analyzer::internal {

// A filesystem path as Qt spells it (UTF-8 names on Unix, UTF-16 on Windows).
inline QString qt_path(const std::filesystem::path& p)
{
#ifdef _WIN32
    return QString::fromStdWString(p.wstring());
#else
    return QString::fromUtf8(p.native().c_str(), static_cast<qsizetype>(p.native().size()));
#endif
}

}  // namespace kvr::analyzer::internal
