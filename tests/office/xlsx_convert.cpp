/*
 * Converts a batch of files by running LibreOffice once through the shell, then pairs each input
 * with the output expected from it. One failure ends the whole call, with the reason in why.
 */
#include "xlsx_convert.h"

#include <cstdlib>
#include <unistd.h>

namespace kvr::test {

std::optional<std::vector<std::filesystem::path>> libreoffice_convert(const std::vector<std::filesystem::path>& inputs,
                                                                       const std::string& format,
                                                                       const std::filesystem::path& out_dir,
                                                                       std::string& why)
{
    if (std::system("command -v soffice >/dev/null 2>&1") != 0) {
        why = "soffice (LibreOffice) is not installed";
        return std::nullopt;
    }
    const auto profile = out_dir / "lo-profile";
    // timeout ends a hung run after 180 seconds with a non-zero status, which is then reported
    // like any other failure.
    std::string cmd = "timeout 180 soffice -env:UserInstallation=file://" + profile.string() +
                      " --headless --norestore --convert-to '" + format + "' --outdir '" + out_dir.string() + "'";
    for (const auto& in : inputs)
        cmd += " '" + in.string() + "'";
    cmd += " >'" + (out_dir / "soffice.log").string() + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        why = "soffice failed: " + cmd;
        return std::nullopt;
    }
    // A format may name a filter after a colon. Without a colon, find returns npos and substr
    // keeps the whole text.
    const std::string ext = format.substr(0, format.find(':'));
    std::vector<std::filesystem::path> outputs;
    for (const auto& in : inputs) {
        auto out = out_dir / in.filename().replace_extension(ext);
        // The exit status covers the run as a whole, so each file is checked separately.
        if (!std::filesystem::exists(out)) {
            why = "soffice wrote no " + out.string();
            return std::nullopt;
        }
        outputs.push_back(out);
    }
    return outputs;
}

}  // namespace kvr::test
