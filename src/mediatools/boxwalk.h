#pragma once
// Embedded XMP in ISO base media files (.mp4, .mov): a bounded walk of the box tree.
#include <string>

#include "core/xmp.h"

namespace vl {

// Walks the file's boxes (descending into moov, trak, udta and meta, at most 4,096 boxes,
// 8 MiB of payload and depth 8) and hands the payload of every udta, uuid and XMP_ box to
// parse_xmp_sidecar. Only a regular file is read; any error ends the walk quietly.
void read_embedded_xmp(const std::string& path, OriginalsSignals& signals);

}  // namespace vl
