#pragma once

// A quick draft build for tests that look inside the Word document: the
// shipped templates, no PDF converter (the front's pages are estimated), and
// a workbook of one asset per photo.

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "report/report_build.h"
#include "support/test_support.h"
#include "synth/flir_writer.h"

namespace kvr::test {

// A test of one draft: a private folder for the job, no per-user data
// folder of the developer's own (no logo), and options for a draft without a
// converter whose log collects in m_log. Skips when the templates were not
// built beside `bin`; a derived SetUp calls this one first and returns when
// it skipped.
class DraftJob : public ::testing::Test {
protected:
    explicit DraftJob(std::filesystem::path bin) : m_bin(std::move(bin)) {}
    void SetUp() override;

    std::filesystem::path m_bin;
    PrivateTempDir m_dir;
    ScopedEnv m_appdata{"APPDATA", std::nullopt};
    report::BuildOptions m_options;
    std::string m_log;
};

// The document XML of each inspection sheet, in order: from the sheet's
// bookmark "irsheet_<n>" to the next one (the last runs on to the end).
std::vector<std::string> sheets_of(const std::string& document_xml);

// An inventory workbook of sheet "Inventory": site `site`, then one row per
// (asset number, IR photo) pair in the given order, each in the "Hall" with
// the label "Panel-" + number, severity and criticality 3.
void write_photo_inventory(const std::filesystem::path& xlsx, const std::string& site,
                           const std::vector<std::pair<std::string, std::string>>& assets);

// FLIR photographs "<name>.jpg" of 80 x 60 pixels showing `field` (°C),
// with the camera's measurement `tools`, written into `dir` (created).
void write_flir_photos(const std::filesystem::path& dir, const std::vector<std::string>& names,
                       const std::function<double(int, int)>& field,
                       const std::vector<synth::MeasurementTool>& tools = {});

}  // namespace kvr::test
