// libFuzzer entry point for the HikMicro reader's byte parsers: the JPEG
// segment walk and SDMP zip members, the appended HDRI block with its HIPT
// chunk and template JSON, the CSV export, the embedded-JPEG search and the
// OCR text rules. Nothing here starts ExifTool or Tesseract.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <QGuiApplication>

#include "decode/dispatch.h"
#include "decode/hikmicro.h"

namespace hik = kvr::decode::hikmicro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    (void)hik::_hdri_offset(bytes);
    if (const auto m = hik::decode_matrix(bytes))
        (void)kvr::decode::matrix_measurements(*m);
    const hik::BlockData blocks = hik::_read_blocks(bytes);
    (void)kvr::decode::kvr_from_fields(blocks.meta.fields);
    (void)hik::_csv_matrix(bytes, std::nullopt);
    (void)hik::_csv_matrix(bytes, 16);
    (void)hik::_largest_visible(bytes);
    // The OCR rules run on a few lines of recognised text, not megabytes.
    (void)hik::_overlay_from_text(std::string(bytes.substr(0, 512)));
    return 0;
}
