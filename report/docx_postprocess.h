#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "report/branding.h"
#include "report/workbook_reader.h"

// Small steps around template filling: the contractor's branding and the
// signer on the report properties before filling, the inventory's repeating
// header row and traffic-light colours after it, and the theme fonts of the
// assembled report retargeted to Calibri.
namespace kvr::report {

// The properties with the branding store's company keys, footer line,
// certificate line and signer applied; unchanged when the store is empty.
ReportProperties _apply_branding(const ReportProperties& props);
ReportProperties _apply_branding(const ReportProperties& props, const Branding& branding);

// The signer step: the job's thermographer wins, the saved company creator
// is the fallback. Loads the branding store when `branding` is absent (an
// unreadable store counts as empty).
ReportProperties _apply_thermo_creator(const ReportProperties& props,
                                       const std::optional<Branding>& branding = std::nullopt);

// Fill colour (six hex digits) of a 1-10 value truncated to a whole number;
// nothing for a value that is not a number.
std::optional<std::string> _inv_color(std::string_view value);

// Repeats the inventory table's header row on every page and colours its
// Severity and Criticality cells. Throws when the package cannot be read or
// written; the file then stays as it was.
void _color_inventory(const std::filesystem::path& back_docx);

// Sets the theme's heading and body Latin fonts to `font`. Returns whether
// the file was changed. Throws when the package or a theme part cannot be
// read or the new package cannot be written, the file then as it was: the
// new package is checked before it replaces the old one.
bool force_calibri(const std::filesystem::path& docx, const std::string& font = "Calibri");

}  // namespace kvr::report
