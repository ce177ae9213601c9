#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QImage>

// A writer of Testo .bmt photographs with known ground truth: a preview
// JPEG, the "<ToFo" schema naming the items of the data block with their
// sizes, and the little-endian data block (infrared counts, scaling
// temperatures, environment, capture time, daylight JPEG). Keeps no state;
// any thread.
namespace kvr::synth {

struct BmtDesc {
    int W = 0;
    int H = 0;
    std::vector<std::uint16_t> counts;  // H rows of W
    std::optional<float> temp_min_k;    // absent: the item is left out
    std::optional<float> temp_max_k;
    float emissivity = 0.95f;
    float ambient_k = 293.15f;
    float reflected_k = 293.15f;
    std::uint64_t datetime = 1'490'115'328;  // Unix seconds
    QImage daylight;      // stored as the Vis item when not null
    QImage preview;       // the file's leading JPEG; a small grey one when null
    int declared_rows = -1;  // written into the Ir header instead of H when >= 0
};

std::string bmt_bytes(const BmtDesc& desc);
// The matrix a reader must give: the counts mapped linearly between the
// scaling temperatures (°C).
std::vector<double> bmt_read_back(const BmtDesc& desc);

}  // namespace kvr::synth
