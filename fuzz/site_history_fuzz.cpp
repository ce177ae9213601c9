// libFuzzer entry point for the site history window's reading of
// "scan_history.json": the input is written as the file, read, and every
// site is turned into grid rows (dates parsed, trends worked out). Reading
// must never throw, crash or hang on any file.
#include <cstddef>
#include <cstdint>

#include <QFile>
#include <QTemporaryDir>

#include "app/site_history_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("scan_history.json"));
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }
    const auto history = kvr::app::load_site_history(path);
    for (const QString& site : kvr::app::history_sites(history)) {
        const auto it = history.find(site.toStdString());
        if (it == history.end())
            __builtin_trap();  // a listed site must be there
        for (const auto& row : kvr::app::site_history_rows(it->second, {"F", "m"}))
            if (row.scans <= 0)
                __builtin_trap();
    }
    return 0;
}
