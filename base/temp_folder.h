#pragma once

#include <filesystem>
#include <string>

namespace kvr::base {

// A new private folder "<prefix><random>" (mode 0700, a name nobody else can
// have taken) in the system temporary folder. Throws kvr::UserError when it
// cannot be created. Any thread may call.
std::filesystem::path make_temp_folder(const std::string& prefix);

// A private temporary folder that is removed with everything in it when the
// owner goes, also after an error. Links inside are removed, never followed.
class TempFolder {
public:
    // Throws kvr::UserError when the folder cannot be created.
    explicit TempFolder(const std::string& prefix);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace kvr::base
