#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QImage>

#include "decode/finding.h"

// One camera make's reader as every dispatch point sees it (findings, the
// temperature field, the daylight picture, the editor's loader, the photo
// tray and the file dialogs). A make joins the system by one entry in the
// registry (decode/reader_registry.cpp); nothing else names the makes.
namespace kvr::decode {

struct CameraReader {
    // The make as the user reads it: "FLIR", "Fluke", "Testo", ...
    std::string make;
    // File extensions this reader opens: lower-case, with the dot (".is2").
    std::vector<std::string> extensions;
    // The subset of `extensions` whose photographs the report takes. Only
    // JPEG photographs go into the report; container files (.is2, .bmt,
    // .irg) are opened, measured and edited, never built into sheets.
    std::vector<std::string> report_extensions;

    // The make test: true when the file is this make's. Never throws (any
    // error gives false). Empty for the default reader, which takes every
    // file that no other reader claims.
    std::function<bool(const std::filesystem::path&)> probe;
    // The finding record. May throw (the FLIR reader does for a photograph
    // without raw thermal data); the others always return a record, with
    // null readings when no temperatures could be read.
    std::function<Finding(const std::filesystem::path&)> analyze;
    // The temperature matrix, or nothing. `emissivity`, when given and
    // non-zero, replaces the camera's where the make can recompute (FLIR
    // only); the others return their matrix unchanged. Never throws.
    std::function<std::optional<TempMatrix>(const std::filesystem::path&, std::optional<double> emissivity)>
        temperatures;
    // Writes the daylight photograph to `out` as JPEG and returns `out`, or
    // nothing. Empty when the make has none.
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path& path,
                                                       const std::filesystem::path& out)>
        daylight;
    // The picture shown for a file that is no image itself (a thermal
    // rendering of a container file); a null image when there is none.
    // Empty when the file decodes as an image on its own.
    std::function<QImage(const std::filesystem::path&)> picture;
    // The editor's status line when `temperatures` gives nothing: what went
    // wrong and what to do.
    std::string no_temperatures;
};

}  // namespace kvr::decode
